// The cleanup on signals: while a temporary output file exists, every signal that comes from
// outside and whose default action ends the program (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM,
// SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF and the rest, as GNU sort has it)
// removes it before it ends the program as it would have, with the status of that signal
// (SIGQUIT with its core dump). The handler is async-signal-safe: it needs no memory and calls
// only unlinkat, sigaction, sigprocmask and raise.
#pragma once

#include <signal.h>

#include <string>

namespace voxmill {

// Whether `sig` is one of the cleanup signals: those that other processes, the terminal or the
// kernel's limits send (SIGXCPU, SIGXFSZ) and whose default action ends the process, real-time
// signals included. Not those that the program's own faults raise (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGABRT, SIGSYS): a program in that state is not trusted to remove
// anything; nor SIGKILL and SIGSTOP, which cannot be caught.
bool is_cleanup_signal(int sig);

// Holds the cleanup signals back for as long as it lives, so that a temporary file and the
// record of it come and go together.
class BlockedSignals {
 public:
  BlockedSignals();
  // Puts the signal mask back as it was, unless keep() was called.
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

  // Leaves the signals blocked for the rest of the process: one that comes from now on, or came
  // while they were blocked, is never delivered, and goes when the process ends.
  void keep() { keep_ = true; }

  // Whether `sig` was let through before: not blocked already (as by a mask the program was
  // started with).
  bool let_through_before(int sig) const { return sigismember(&old_, sig) == 0; }

 private:
  sigset_t old_;
  bool keep_ = false;
};

// Whether a cleanup signal is waiting, held back by `blocked`, that ends the program once it is
// let through: one whose handler arm_cleanup installed, and that the mask before `blocked` let
// through. Not one that is ignored (the kernel keeps a blocked signal waiting even then, and
// drops it once it is unblocked), nor one that was blocked before (as by the mask the program
// was started with), which is never delivered.
bool cleanup_signal_pending(const BlockedSignals& blocked);

// Records the file `name` in the directory `dir_fd` for the handler and installs it, except for
// a signal that is ignored (as `nohup` ignores SIGHUP): that stays ignored. Returns false when
// another file is recorded already (only one output at a time is looked after) or the name is
// too long to record. Call with the signals blocked.
bool arm_cleanup(int dir_fd, const std::string& name);

// Forgets the recorded file and puts the signals' actions back. Call with the signals blocked.
void disarm_cleanup();

}  // namespace voxmill
