// Running voxmill's driver inside the test process, with the program-wide state put back to its
// start values first and standard output sent to a file instead of the console. Unlike
// console::Capture, this needs no memory while the run goes on, so it also works while every
// allocation is made to fail.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct InProcessResult {
  int status = -1;
  std::string out;
};

// Runs voxmill::run with argv = {"voxmill", args...}. `before` and `after` run right around the
// call, inside the redirection (for arming and disarming a fault).
InProcessResult run_voxmill_in_process(const std::vector<std::string>& args,
                                       const std::function<void()>& before = {},
                                       const std::function<void()>& after = {});

}  // namespace testsupport
