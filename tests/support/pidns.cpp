#include "pidns.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "process.hpp"

namespace testsupport {

namespace {

std::string link_target(const char* path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether two paths name the same file. The text of /proc/PID/exe cannot tell for a process in
// another mount namespace: when the test runs under chroot (a build root, a container), the
// kernel spells that link from the namespace's real root, not from ours.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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

NamespaceInit::NamespaceInit(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--pid", "--fork", "--mount-proc", "--kill-child", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  unshare_ = start_program("/usr/bin/unshare", all);
  if (unshare_ < 0) {
    error_ = "unshare cannot be started";
    return;
  }
  // unshare's one child is the namespace's process 1; it runs `program` once its executable is
  // that program's.
  const std::string children =
      "/proc/" + std::to_string(unshare_) + "/task/" + std::to_string(unshare_) + "/children";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(children);
    pid_t child = 0;
    if (in >> child && child > 0 && same_file("/proc/" + std::to_string(child) + "/exe", program)) {
      pid_ = child;
      return;
    }
    int status = 0;
    if (::waitpid(unshare_, &status, WNOHANG) == unshare_) {
      unshare_ = -1;
      error_ = "unshare --pid --fork --mount-proc ended with status " + std::to_string(status);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = program + " did not start as process 1 of a namespace";
}

NamespaceInit::~NamespaceInit() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  if (unshare_ > 0) {
    ::kill(unshare_, SIGKILL);
    ::waitpid(unshare_, nullptr, 0);
  }
}

bool NamespaceInit::running() const {
  if (pid_ <= 0) return false;
  // Not this test's child, so it cannot be waited for: its state in /proc tells.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
         line[paren + 2] != 'X';
}

std::vector<std::string> NamespaceInit::enter(const std::string& cwd, const std::string& program,
                                              const std::vector<std::string>& args) const {
  // --root keeps the root directory the namespace's process 1 has (ours): entering a mount
  // namespace alone would put the program at that namespace's real root, outside any chroot.
  std::vector<std::string> all = {"--target", std::to_string(pid_), "--pid", "--mount",
                                  "--root",   "--wd=" + cwd,        "--",    program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string without_proc_unusable() {
#if defined(__SANITIZE_ADDRESS__)
  return "the sanitizer's leak check needs /proc (and reads its options from it)";
#else
  return {};
#endif
}

std::vector<std::string> without_proc(const std::string& program,
                                      const std::vector<std::string>& args) {
  // The outer shell tells a namespace that cannot be made from the program's own failure; the
  // inner one covers /proc in the new namespace, for itself and what it execs alone.
  const std::string refused = std::to_string(kNoMountNamespace);
  const std::string inner =
      "mount -t tmpfs none /proc 2>/dev/null || exit " + refused + "; exec \"$@\"";
  std::vector<std::string> all = {"-c",
                                  "unshare --mount true 2>/dev/null || exit " + refused +
                                      "; exec unshare --mount -- /bin/sh -c '" + inner +
                                      "' sh \"$@\"",
                                  "sh", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace testsupport
