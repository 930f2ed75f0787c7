#include "tests/support/xserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

extern char** environ;

namespace testsupport {

XServer::XServer() {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
             "0", "640x480x24", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  const std::size_t nl = number.find('\n');
  if (nl == std::string::npos || nl == 0) {
    error_ = "Xvfb did not start (is the package xvfb installed?)";
    return;
  }
  display_ = ":" + number.substr(0, nl);
  ::setenv("DISPLAY", display_.c_str(), 1);
}

XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::unsetenv("DISPLAY");
}

FaxProgram::FaxProgram(const std::string& dir, const std::string& mode, const std::string& windows)
    : dir_(dir), mode_(mode), windows_(windows) {
  path_ = std::filesystem::canonical(dir).string() + "/FAXWORKS.EXE";
}

FaxProgram::~FaxProgram() { reap(0); }

bool FaxProgram::start() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy_file(TEST_XCLIENT_BIN, path_, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  const std::string ready = dir_ + "/client.ready";
  const std::string log = dir_ + "/client.log";
  // A layout "" would read as no argument at all: no windows is the count 0.
  const std::string count = windows_.empty() ? "0" : windows_;
  std::vector<char*> argv = {const_cast<char*>(path_.c_str()), const_cast<char*>(mode_.c_str()),
                             const_cast<char*>(count.c_str()), const_cast<char*>(ready.c_str()),
                             const_cast<char*>(log.c_str()),   nullptr};
  if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(ready)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string FaxProgram::requests() const {
  std::ifstream in(dir_ + "/client.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FaxProgram::reap(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  for (int waited = 0;; waited += 10) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (waited >= timeout_ms) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

}  // namespace testsupport
