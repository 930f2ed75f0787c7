// What a directory tree holds, taken before and after a run to show that nothing in it changed:
// every entry's kind, inode, mode, link count, owner, and a file's bytes or a link's target.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

struct Entry {
  char kind = '?';  // f(ile), l(ink), d(irectory), o(ther)
  ino_t ino = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  uid_t uid = 0;
  std::uint64_t size = 0;
  std::size_t hash = 0;  // of the bytes of a file
  std::string link;      // the target of a link
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Every entry under `root`, hidden ones included, by its path below `root` ("/sub/name").
Snapshot snapshot(const std::string& root);

// One line per entry, for a test's failure message.
std::string describe(const Snapshot& s);

}  // namespace testsupport
