// Running a built program from a test, as a user would: its standard output and error are
// collected and its exit status returned.
#pragma once

#include <sys/types.h>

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
  // Runs in the child just before exec (for example to set a resource limit).
  std::function<void()> in_child;
};

// For RunOptions::in_child: a full disk at byte `bytes` of any file the program writes (a
// file-size limit, with SIGXFSZ ignored so that the write fails with EFBIG instead).
std::function<void()> limit_file_size(unsigned long bytes);

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Starts `program` in the background as run_program would run it, its output discarded, and
// returns its process id (-1 when it cannot be started). The caller ends and reaps it.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Another user for the tests, a real user id as setpriv gives it: `program` with `args` run as
// user and group `uid` without supplementary groups is
//   run_program(kSetpriv, as_user(uid, program, args), ...).
inline constexpr char kSetpriv[] = "/usr/bin/setpriv";
std::vector<std::string> as_user(unsigned uid, const std::string& program,
                                 const std::vector<std::string>& args);

}  // namespace testsupport
