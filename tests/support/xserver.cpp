/*
 * Runs Xvfb and the test client as child processes and ties their lives to two objects. The
 * XServer must come first when the client opens windows, because its constructor sets DISPLAY and
 * FaxProgram::start hands the current environment on. Both sides signal readiness: Xvfb writes its
 * display number into a pipe, the client creates a file. Each destructor ends and reaps its own
 * child, so a FaxProgram declared after the server is gone before the server stops.
 */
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
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

extern char** environ;

namespace testsupport {

// Does not report failure by return or exception of its own: the reason lands in error_, so
// callers check ok() before they use the display.
XServer::XServer(const std::vector<std::string>& args) {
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
    // The write end of the pipe stays open across exec, and Xvfb is told its descriptor number as
    // text.
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> words = {"Xvfb",     "-displayfd", fd,  "-nolisten", "tcp",
                                      "-noreset", "-screen",    "0", "640x480x24"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  // Set before the wait, so that the destructor also ends a server that never reported a display.
  pid_ = pid;
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces and is complete only at its newline: "12\n" becomes display
  // ":12".
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The time left is worked out anew each round, so partial reads cannot stretch the 30 seconds.
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    // This process has closed its own write end, so a child that exits, as with 127 when Xvfb is
    // missing, shows up here as end of file at once.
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
    // A signal may interrupt the wait; it is repeated until the server is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::unsetenv("DISPLAY");
}

FaxProgram::FaxProgram(const std::string& dir, const std::string& mode, const std::string& windows,
                       ClientOptions options)
    : dir_(dir), mode_(mode), windows_(windows), options_(std::move(options)) {
  // canonical resolves links and throws when dir does not exist, so the directory must be made
  // first.
  path_ = std::filesystem::canonical(dir).string() + "/" + options_.name;
}

FaxProgram::~FaxProgram() { reap(0); }

bool FaxProgram::start() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy_file(TEST_XCLIENT_BIN, path_, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  const std::string ready = path_ + ".ready";
  const std::string log = path_ + ".log";
  // A layout "" would read as no argument at all: no windows is the count 0.
  std::vector<std::string> words = {path_, mode_, windows_.empty() ? "0" : windows_, ready, log};
  // The client's arguments go by position: with a machine but no claimed id, "-" holds the id's
  // place.
  if (!options_.claimed_pid.empty() || options_.machine) {
    words.push_back(options_.claimed_pid.empty() ? "-" : options_.claimed_pid);
  }
  if (options_.machine) words.push_back(*options_.machine);
  // With --fork the client, not unshare itself, becomes process 1 of the new namespace.
  if (options_.nested) words.insert(words.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&spawned_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    spawned_ = -1;
    return false;
  }
  // 1000 rounds of 10 ms, so the client has about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    // Looked at before waitpid, so a client that got ready and has already ended still counts as
    // started; reap then collects its status.
    if (fs::exists(ready)) {
      if (!options_.nested) {
        pid_ = spawned_;
        return true;
      }
      // The client is the one child of the unshare in front of it.
      std::ifstream children("/proc/" + std::to_string(spawned_) + "/task/" +
                             std::to_string(spawned_) + "/children");
      pid_t child = -1;
      if (children >> child && child > 0) {
        pid_ = child;
        return true;
      }
      return false;
    }
    int status = 0;
    if (::waitpid(spawned_, &status, WNOHANG) == spawned_) {
      // Already reaped: forgetting the id keeps reap from waiting for or killing a process that
      // later gets the same number.
      spawned_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives "" while no request has been logged. The log outlives the client, so this also works after
// reap.
std::string FaxProgram::requests() const {
  std::ifstream in(path_ + ".log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the raw wait status, to be taken apart with WIFEXITED and the like, or -1 when there is
// nothing to reap. With a timeout of 0 it still looks once, so a client that has ended keeps its
// own status, and a running one is killed at once.
int FaxProgram::reap(int timeout_ms) {
  if (spawned_ <= 0) return -1;
  int status = 0;
  for (int waited = 0;; waited += 10) {
    const pid_t got = ::waitpid(spawned_, &status, WNOHANG);
    if (got == spawned_) break;
    if (waited >= timeout_ms) {
      // The client itself first: the unshare in front of a nested one only waits for it.
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      ::kill(spawned_, SIGKILL);
      while (::waitpid(spawned_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // From here pid() is -1 and a second call returns -1, which makes the destructor's call harmless
  // after an explicit one.
  spawned_ = -1;
  pid_ = -1;
  return status;
}

}  // namespace testsupport
