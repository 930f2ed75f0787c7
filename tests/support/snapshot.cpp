/*
 * Walks a directory tree into a sorted map of entries and prints such a map as text. snapshot
 * fills each Entry from lstat and has hash_file read the bytes of regular files. The hashes rest
 * on std::hash, whose values are only sure to repeat within one run of a program, so compare
 * snapshots taken by the same process.
 */
#include "tests/support/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string_view>

namespace testsupport {

namespace {

std::size_t hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t h = 0;
  std::string chunk(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    h = h * 1000003 ^
        std::hash<std::string_view>{}(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h;
}

}  // namespace

Snapshot snapshot(const std::string& root) {
  Snapshot s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    struct stat st {};
    // lstat describes a link itself, not its target; an entry that has gone since it was listed is
    // left out.
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry entry;
    entry.kind = S_ISREG(st.st_mode)   ? 'f'
                 : S_ISLNK(st.st_mode) ? 'l'
                 : S_ISDIR(st.st_mode) ? 'd'
                                       : 'o';
    entry.ino = st.st_ino;
    entry.mode = st.st_mode;
    entry.nlink = st.st_nlink;
    entry.uid = st.st_uid;
    if (entry.kind == 'f') {
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.hash = hash_file(path);
    }
    if (entry.kind == 'l') entry.link = std::filesystem::read_symlink(e.path()).string();
    // With root "/tmp/a", "/tmp/a/sub/x" gets the key "/sub/x"; a slash at the end of root would
    // cost the key its first one.
    s[path.substr(root.size())] = entry;
  }
  return s;
}

std::string describe(const Snapshot& s) {
  std::ostringstream out;
  for (const auto& [name, e] : s) {
    // The mode keeps its file type bits: a regular file of mode 0644 prints as 100644.
    out << "\n  " << name << " " << e.kind << " ino " << e.ino << " mode " << std::oct << e.mode
        << std::dec << " links " << e.nlink << " uid " << e.uid << " size " << e.size << " hash "
        << e.hash;
    if (!e.link.empty()) out << " -> " << e.link;
  }
  return out.str();
}

}  // namespace testsupport
