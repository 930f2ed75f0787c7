// Running a built program from a test, as a user would: its standard output and error are
// collected and its exit status returned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                     // working directory; empty: the test's
  std::vector<std::string> env_set;    // "NAME=value" added to the environment
  std::vector<std::string> env_unset;  // names removed from the environment
  // Runs in the child just before exec (for example to set a resource limit); like everything
  // in a child of a process with threads, it must not allocate.
  std::function<void()> in_child;
  // Runs in a thread of the test while the program runs, given its process id (for example to
  // send it a signal at a chosen moment). The program is not reaped before this returns, so the
  // id stays its own; use waitid with WNOWAIT to see whether it has ended.
  std::function<void(pid_t)> while_running;
};

// For RunOptions::in_child: a file-size limit of `bytes`, as `ulimit -f` sets it. SIGXFSZ keeps
// its default action (ending the process), so the program must ignore it itself to see a
// failed write (EFBIG) instead.
std::function<void()> limit_file_size(unsigned long bytes);

// For RunOptions::in_child: a seccomp filter that fails with ENOSPC a positioned write at
// `offset` and a seek to it from the start of the file, the two ways of filling in a field
// behind the data, and lets every other write through. The write failures a test injects
// into the built program are this, limit_file_size, and a destination that is /dev/full;
// inside the test process, the output calls of tests/voxmill/failing_calls.hpp.
std::function<void()> fail_write_at(std::uint32_t offset);

// For RunOptions::in_child: a seccomp filter that fails every open asking for O_CREAT with
// EACCES, as the kernel's fs.protected_regular and fs.protected_fifos refuse it for another
// user's existing file or FIFO in a sticky directory (whatever those settings are here).
std::function<void()> refuse_open_with_create();

// For RunOptions::in_child: a seccomp filter that fails every call of the system call `nr`
// (a __NR_ number) with `err`, as a kernel or a file system without it would.
std::function<void()> fail_system_call(long nr, int err);

// For RunOptions::in_child: a seccomp filter that fails every clone and clone3 with EAGAIN, as
// for a process at its limit of threads: the program can start no thread (nor process).
std::function<void()> refuse_threads();

// Why the filters above cannot act here, or "" where they can: the tests know no layout of
// this architecture's system calls, or the kernel (or an emulator standing in for it) refuses
// seccomp filters. A child whose filter is refused ends with status 125 before its exec.
std::string seccomp_unavailable();

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Starts `program` in the background as run_program would run it, its output discarded, and
// returns its process id (-1 when it cannot be started). The caller ends and reaps it.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Waits until the main thread of `pid`, a child of the caller, has ended while another of its
// threads runs (tests/support/leaderless.cpp): /proc shows the main thread as Z, and another
// thread beside it. False when the whole process ends first, or after 60 s.
bool wait_until_main_thread_ended(pid_t pid);

// Another user for the tests, a real user id as setpriv gives it: `program` with `args` run as
// user and group `uid` without supplementary groups is
//   run_program(kSetpriv, as_user(uid, program, args), ...).
inline constexpr char kSetpriv[] = "/usr/bin/setpriv";
std::vector<std::string> as_user(unsigned uid, const std::string& program,
                                 const std::vector<std::string>& args);

}  // namespace testsupport
