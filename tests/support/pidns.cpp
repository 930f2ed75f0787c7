#include "tests/support/pidns.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace testsupport {

namespace {

std::string link_target(const char* path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool in_private_pid_namespace(std::string* why) {
  if (const char* no = std::getenv("VOXMILL_NO_PIDNS")) {
    *why = no;
    return false;
  }
  const char* outer = std::getenv("VOXMILL_OUTER_PIDNS");
  if (outer == nullptr) {
    *why = "not started through tests/support/pidns.sh (run it with ctest)";
    return false;
  }
  const std::string own = link_target("/proc/self/ns/pid");
  // /proc must be the namespace's own: its process 1 is then in this namespace too.
  if (own.empty() || own == outer || link_target("/proc/1/ns/pid") != own) {
    *why = "the PID namespace or its /proc is the machine's";
    return false;
  }
  return true;
}

}  // namespace testsupport
