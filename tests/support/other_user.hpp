// A place that other users can reach, for tests that run a program as another user (setpriv,
// or setuid in RunOptions::in_child). The checkout and the build may lie where those users
// cannot go (a home directory of mode 0700, such as /root), so such a test copies what that
// user must run, and the fixtures it reads, into a ReachableDir first:
//
//   testsupport::ReachableDir reach({1000});
//   if (!reach.usable()) GTEST_SKIP() << reach.skip_reason();
//   const std::string faxreaper = reach.copy(FAXREAPER_BIN, "bin/faxreaper");
//   const std::string pstat = reach.copy(PSTAT_BIN, "bin/PSTAT");
//   ... run_program(kSetpriv, as_user(1000, faxreaper, {reach.file("FAX.LOG")}), ...)
//
// The programs link only libraries of the system, so a copy runs as the original does.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// True when this process is root of the machine: user id 0 in the first user namespace, where
// it can become any other user and mount. Root of a user namespace (tests/support/pidns.sh
// runs an ordinary user's tests as one) is not: the other users are not mapped there.
bool machine_root();

class ReachableDir {
 public:
  // Makes a fresh directory of mode 0755 under the first of $TMPDIR, /tmp, /var/tmp and
  // /dev/shm where each user in `uids` (with the user id as group id and no supplementary
  // groups, as as_user runs it) can enter it and run a program in it: the whole chain of
  // directories above it searchable, and no noexec mount. Tried as those users, so ACLs and
  // mount options count. Another user than the test's own needs machine_root(); without it, or when
  // no such place exists, the directory is not usable and skip_reason() says why.
  explicit ReachableDir(const std::vector<unsigned>& uids);
  ~ReachableDir();  // removes the directory and everything in it
  ReachableDir(const ReachableDir&) = delete;
  ReachableDir& operator=(const ReachableDir&) = delete;

  bool usable() const { return skip_reason_.empty(); }
  // Why the directory cannot be used, for GTEST_SKIP; empty when usable() holds.
  const std::string& skip_reason() const { return skip_reason_; }

  const std::string& path() const { return path_; }
  // path() + "/" + `name`.
  std::string file(const std::string& name) const;

  // Copies the file `from` to file(`to`), making the directories on the way (mode 0755). The
  // copy is readable by everyone and executable by everyone when `from` is executable. Returns
  // its path; on a failure the current test fails and the result is empty.
  std::string copy(const std::string& from, const std::string& to);

 private:
  std::string path_;
  std::string skip_reason_;
};

}  // namespace testsupport
