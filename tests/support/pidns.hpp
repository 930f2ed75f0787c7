// Whether this test runs in a private PID namespace of its own (tests/support/pidns.sh), where a
// process lookup finds only the processes the test started.
#pragma once

#include <string>

namespace testsupport {

// True in such a namespace; otherwise false, with the reason in `why`.
bool in_private_pid_namespace(std::string* why);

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
