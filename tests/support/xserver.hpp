// A real X server for the tests (Xvfb on a free display, started and ended by the test), and the
// tests' own X client started as the fax program "FAXWORKS.EXE".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Starts Xvfb on a display it picks itself (-displayfd), without TCP, and sets DISPLAY for this
// process and its children; `args` are further arguments to Xvfb ("-extension", "X-Resource"
// for a server without it). Ends it on destruction.
class XServer {
 public:
  explicit XServer(const std::vector<std::string>& args = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // The server process (to stop and continue it, as a hung server is).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// How the test client is started besides its mode and windows.
struct ClientOptions {
  // The name it is copied under in its directory.
  std::string name = "FAXWORKS.EXE";
  // The _NET_WM_PID of its windows; "" for its own process id, as it sees it.
  std::string claimed_pid;
  // The WM_CLIENT_MACHINE of its windows; not set without.
  std::optional<std::string> machine;
  // Started in a PID namespace of its own (unshare --pid --fork), where it is process 1.
  bool nested = false;
};

// The test client, copied into `dir` as FAXWORKS.EXE (or the name the options give) and started
// there. `mode` is "obey", "ignore", "deaf" or "nowindow"; `windows` one letter per window, "m"
// mapped, "u" unmapped, "i" iconic, "b" mapped at the bottom of the stack (see xclient.cpp).
// Once start() has returned true its windows are up.
class FaxProgram {
 public:
  FaxProgram(const std::string& dir, const std::string& mode, const std::string& windows,
             ClientOptions options = {});
  ~FaxProgram();
  FaxProgram(const FaxProgram&) = delete;
  FaxProgram& operator=(const FaxProgram&) = delete;

  bool start();
  // The client's process id, as the process listing shows it (in a nested namespace, the id
  // seen from outside it).
  pid_t pid() const { return pid_; }
  // The full path of the executable, as the process listing shows it.
  const std::string& path() const { return path_; }
  // The close requests the client received, one "delete I" line each.
  std::string requests() const;
  // Waits for the client to end (killing it after `timeout_ms`) and returns its wait status; in
  // a nested namespace, that of the unshare in front of it, which passes on an exit status.
  int reap(int timeout_ms);

 private:
  std::string dir_;
  std::string mode_;
  std::string windows_;
  ClientOptions options_;
  std::string path_;
  pid_t pid_ = -1;
  pid_t spawned_ = -1;  // the client, or the unshare in front of it
};

}  // namespace testsupport
