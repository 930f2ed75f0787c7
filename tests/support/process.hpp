// Running a built program from a test, as a user would: its standard output and error are
// collected and its exit status returned.
#pragma once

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

}  // namespace testsupport
