// Whether this test runs in a private PID namespace of its own (tests/support/pidns.sh), where a
// process lookup finds only the processes the test started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// True in such a namespace; otherwise false, with the reason in `why`.
bool in_private_pid_namespace(std::string* why);

// A program that is process 1 of a PID namespace of its own (with a /proc of its own), nested in
// the test's. The kernel delivers no signal sent from inside a namespace to its process 1 unless
// it has a handler for it, SIGKILL included: a program run inside (enter) cannot end it, while
// the test, outside, can. Needs what pidns.sh needs (root, or user namespaces), and nsenter.
class NamespaceInit {
 public:
  // Starts `program` with `args` as process 1 of a new namespace and waits until it runs.
  NamespaceInit(const std::string& program, const std::vector<std::string>& args);
  // Kills it from outside and reaps it.
  ~NamespaceInit();
  NamespaceInit(const NamespaceInit&) = delete;
  NamespaceInit& operator=(const NamespaceInit&) = delete;

  // False when it could not be started; error() says why.
  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // Its process id in the test's namespace.
  pid_t pid() const { return pid_; }
  // Still running (not ended, whether reaped or not)?
  bool running() const;
  // The program and arguments (for run_program) that run `program` with `args` inside the
  // namespace, with its /proc, in the directory `cwd`.
  std::vector<std::string> enter(const std::string& cwd, const std::string& program,
                                 const std::vector<std::string>& args) const;

  static constexpr char kNsenter[] = "/usr/bin/nsenter";

 private:
  pid_t unshare_ = -1;
  pid_t pid_ = -1;
  std::string error_;
};

// A system without /proc, as a chroot or a container may be: `program` with `args`, run as
//   run_program(kShell, without_proc(program, args)),
// runs in a mount namespace of its own where an empty file system covers /proc. That run ends
// with kNoMountNamespace before `program` starts when the namespace or the mount cannot be had
// here.
inline constexpr char kShell[] = "/bin/sh";
inline constexpr int kNoMountNamespace = 97;
std::vector<std::string> without_proc(const std::string& program,
                                      const std::vector<std::string>& args);

// Why the programs of this build cannot be run without /proc, or "" where they can: built with
// AddressSanitizer, a program reads its options from /proc/self/environ and its leak check needs
// /proc at the exit, so without /proc it ends with the sanitizer's failure whatever it did.
std::string without_proc_unusable();

}  // namespace testsupport

// Skips the current test unless it runs in a private PID namespace: a test that looks up or ends
// FAXWORKS.EXE must never find one that it did not start.
#define SKIP_UNLESS_PRIVATE_PID_NAMESPACE()                    \
  do {                                                         \
    std::string pidns_why_;                                    \
    if (!testsupport::in_private_pid_namespace(&pidns_why_)) { \
      GTEST_SKIP() << pidns_why_;                              \
    }                                                          \
  } while (false)
