// The cleanup on signals: the handler that removes the one temporary output file and ends the
// program as the signal would have, and the arming and disarming of it around that file.
#include "cleanup.hpp"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace voxmill {

bool is_cleanup_signal(int sig) {
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGPOLL:
    case SIGPROF:
    case SIGVTALRM:
    case SIGXCPU:
    case SIGXFSZ:
#ifdef SIGSTKFLT  // not on every architecture (MIPS has none)
    case SIGSTKFLT:
#endif
    case SIGPWR:
      return true;
    default:
      return sig >= SIGRTMIN && sig <= SIGRTMAX;
  }
}

namespace {

// What the handler removes: one temporary file at a time, by its directory and name, kept in
// storage of fixed size so that the handler needs no memory. The actions it replaced are kept
// by signal number.
volatile std::sig_atomic_t cleanup_armed = 0;
int cleanup_dir_fd = -1;
char cleanup_name[NAME_MAX + 1];
struct sigaction saved_actions[NSIG];
bool handler_installed[NSIG];

sigset_t cleanup_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (is_cleanup_signal(sig)) sigaddset(&set, sig);
  }
  return set;
}

[[noreturn]] void end_by_signal(int sig) {
  if (cleanup_armed != 0) ::unlinkat(cleanup_dir_fd, cleanup_name, 0);
  // The default action ends the process with this signal's status (and, for SIGQUIT or
  // SIGXCPU, its core dump).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace

BlockedSignals::BlockedSignals() {
  const sigset_t set = cleanup_set();
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

BlockedSignals::~BlockedSignals() {
  if (!keep_) ::sigprocmask(SIG_SETMASK, &old_, nullptr);
}

bool cleanup_signal_pending(const BlockedSignals& blocked) {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (handler_installed[sig] && blocked.let_through_before(sig) &&
        sigismember(&pending, sig) == 1) {
      return true;
    }
  }
  return false;
}

bool arm_cleanup(int dir_fd, const std::string& name) {
  if (cleanup_armed != 0 || name.size() > NAME_MAX) return false;
  std::memcpy(cleanup_name, name.c_str(), name.size() + 1);
  cleanup_dir_fd = dir_fd;
  cleanup_armed = 1;
  struct sigaction act {};
  act.sa_handler = end_by_signal;
  act.sa_mask = cleanup_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    handler_installed[sig] = false;
    if (!is_cleanup_signal(sig)) continue;
    if (::sigaction(sig, nullptr, &saved_actions[sig]) != 0) continue;
    if (saved_actions[sig].sa_handler == SIG_IGN) continue;
    handler_installed[sig] = ::sigaction(sig, &act, nullptr) == 0;
  }
  return true;
}

void disarm_cleanup() {
  cleanup_armed = 0;
  cleanup_dir_fd = -1;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (handler_installed[sig]) ::sigaction(sig, &saved_actions[sig], nullptr);
    handler_installed[sig] = false;
  }
}

}  // namespace voxmill
