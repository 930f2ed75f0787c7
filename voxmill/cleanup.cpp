#include "cleanup.hpp"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace voxmill {

namespace {

// The signals that end a run from outside and can be caught. While a temporary file exists, each
// removes it and then ends the program as the signal would have.
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
constexpr std::size_t kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// What the handler removes: one temporary file at a time, by its directory and name, kept in
// storage of fixed size so that the handler needs no memory.
volatile std::sig_atomic_t cleanup_armed = 0;
int cleanup_dir_fd = -1;
char cleanup_name[NAME_MAX + 1];
struct sigaction saved_actions[kSignalCount];
bool handler_installed[kSignalCount];

[[noreturn]] void end_by_signal(int sig) {
  if (cleanup_armed != 0) ::unlinkat(cleanup_dir_fd, cleanup_name, 0);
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
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

BlockedSignals::~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool arm_cleanup(int dir_fd, const std::string& name) {
  if (cleanup_armed != 0 || name.size() > NAME_MAX) return false;
  std::memcpy(cleanup_name, name.c_str(), name.size() + 1);
  cleanup_dir_fd = dir_fd;
  cleanup_armed = 1;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    handler_installed[i] = false;
    if (::sigaction(kCleanupSignals[i], nullptr, &saved_actions[i]) != 0) continue;
    if (saved_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = end_by_signal;
    sigemptyset(&act.sa_mask);
    for (int sig : kCleanupSignals) sigaddset(&act.sa_mask, sig);
    handler_installed[i] = ::sigaction(kCleanupSignals[i], &act, nullptr) == 0;
  }
  return true;
}

void disarm_cleanup() {
  cleanup_armed = 0;
  cleanup_dir_fd = -1;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (handler_installed[i]) ::sigaction(kCleanupSignals[i], &saved_actions[i], nullptr);
    handler_installed[i] = false;
  }
}

}  // namespace voxmill
