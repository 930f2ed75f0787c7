/*
 * Finds a directory where the given users can really run programs, and stocks it with files for
 * them. The constructor tries candidate places in turn, puts a probe program in a fresh directory
 * and has each user's access checked, in a forked child when the user is not the current one. The
 * first place that passes becomes the path; otherwise the collected failures become the skip
 * reason. Copies then go under that path, and the destructor removes the tree.
 */
#include "other_user.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testsupport {

namespace {

// Whether user `uid` (group `uid`, no supplementary groups) may run `probe`: access(2) as that
// user, in a child that takes its ids. Otherwise false, with the reason in `why`.
bool may_run(unsigned uid, const std::string& probe, std::string* why) {
  if (uid == ::geteuid()) {
    if (::access(probe.c_str(), X_OK) == 0) return true;
    *why = std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The order matters: setuid comes last because giving up root also gives up the right to
    // change the groups. Status 254 lies above Linux's errno values, so the parent can tell this
    // failure from a refused access.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(254);
    ::_exit(::access(probe.c_str(), X_OK) == 0 ? 0 : (errno & 0xff));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 254) {
    *why = "cannot take the user's ids";
  } else if (WIFEXITED(status)) {
    *why = std::strerror(WEXITSTATUS(status));
  } else {
    *why = "the check did not finish";
  }
  return false;
}

}  // namespace

bool machine_root() {
  if (::geteuid() != 0) return false;
  // The first user namespace maps every id to itself: "0 0 4294967295".
  std::ifstream map("/proc/self/uid_map");
  std::string inside, outside, count;
  // A nested namespace's root, with a map such as "0 1000 1", fails on the second field.
  return map >> inside >> outside >> count && inside == "0" && outside == "0" &&
         count == "4294967295";
}

ReachableDir::ReachableDir(const std::vector<unsigned>& uids) {
  for (const unsigned uid : uids) {
    if (uid != ::geteuid() && !machine_root()) {
      skip_reason_ = "only root can run the test's programs as other users";
      return;
    }
  }
  std::vector<std::string> bases;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    bases.emplace_back(tmpdir);
  }
  for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) bases.emplace_back(base);

  std::string tried;
  for (const std::string& base : bases) {
    std::string tmpl = base + "/vxreach.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      tried += "; " + base + ": cannot make a directory there";
      continue;
    }
    std::error_code ec;
    std::string dir = std::filesystem::canonical(tmpl, ec).string();
    if (ec) dir = tmpl;
    const std::string probe = dir + "/probe";
    // mkdtemp creates the directory with mode 0700, which would keep the other users out.
    bool ok = ::chmod(dir.c_str(), 0755) == 0;
    if (ok) {
      // A real file is needed because a noexec mount shows only when execute access to a regular
      // file is checked, not on the directory.
      std::filesystem::copy_file("/bin/true", probe, ec);
      ok = !ec && ::chmod(probe.c_str(), 0755) == 0;
    }
    std::string why = ok ? "" : "cannot copy a program there";
    for (std::size_t i = 0; ok && i < uids.size(); ++i) {
      if (!may_run(uids[i], probe, &why)) {
        ok = false;
        why = "user " + std::to_string(uids[i]) + " cannot run a program there (" + why + ")";
      }
    }
    if (ok) {
      std::filesystem::remove(probe, ec);
      path_ = dir;
      return;
    }
    // A rejected place leaves nothing behind, and its reason joins the list that the final skip
    // message carries.
    std::filesystem::remove_all(tmpl, ec);
    tried += "; " + base + ": " + why;
  }
  skip_reason_ = "no temporary directory that the test's other users can reach" + tried;
}

ReachableDir::~ReachableDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Directories a test made read-only are opened again, so that everything goes.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before the iterator steps into the directory, so a closed one can still be listed.
    // Links are left out because chmod follows them and would change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReachableDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string ReachableDir::copy(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  if (!usable()) {
    ADD_FAILURE() << "copy into an unusable ReachableDir: " << skip_reason_;
    return {};
  }
  const fs::path dest = file(to);
  std::error_code ec;
  // Each directory on the way, from the top, made searchable by all.
  fs::path made = path_;
  // For "bin/faxreaper" this visits "bin" alone; a plain file name has no parent part, so nothing
  // is made. A directory left by an earlier copy is no error. The explicit chmod makes the mode
  // independent of the umask.
  for (const fs::path& part : dest.lexically_relative(path_).parent_path()) {
    made /= part;
    fs::create_directory(made, ec);
    if (ec || ::chmod(made.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot make " << made;
      return {};
    }
  }
  fs::copy_file(from, dest, fs::copy_options::overwrite_existing, ec);
  struct stat st {};
  if (ec || ::stat(from.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot copy " << from << " to " << dest << ": " << ec.message();
    return {};
  }
  // One execute bit of any class is enough: a 0700 source becomes 0755, a 0600 one 0644.
  const mode_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
  if (::chmod(dest.c_str(), mode) != 0) {
    ADD_FAILURE() << "cannot chmod " << dest;
    return {};
  }
  return dest.string();
}

}  // namespace testsupport
