// The cleanup on signals: while a temporary output file exists, SIGHUP, SIGINT, SIGPIPE and
// SIGTERM remove it before they end the program as they would have. The handler is
// async-signal-safe: it needs no memory and calls only unlinkat, sigaction, sigprocmask and
// raise.
#pragma once

#include <signal.h>

#include <string>

namespace voxmill {

// Holds the cleanup signals back for as long as it lives, so that a temporary file and the
// record of it come and go together.
class BlockedSignals {
 public:
  BlockedSignals();
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

// Records the file `name` in the directory `dir_fd` for the handler and installs it, except for
// a signal that is ignored (as `nohup` ignores SIGHUP): that stays ignored. Returns false when
// another file is recorded already (only one output at a time is looked after) or the name is
// too long to record. Call with the signals blocked.
bool arm_cleanup(int dir_fd, const std::string& name);

// Forgets the recorded file and puts the signals' actions back. Call with the signals blocked.
void disarm_cleanup();

}  // namespace voxmill
