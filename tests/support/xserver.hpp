// A real X server for the tests (Xvfb on a free display, started and ended by the test), and the
// tests' own X client started as the fax program "FAXWORKS.EXE".
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// Starts Xvfb on a display it picks itself (-displayfd), without TCP, and sets DISPLAY for this
// process and its children. Ends it on destruction.
class XServer {
 public:
  XServer();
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

// The test client, copied into `dir` as FAXWORKS.EXE and started there. `mode` is "obey",
// "ignore", "deaf" or "nowindow"; `windows` one letter per window, "m" mapped, "u" unmapped, "i"
// iconic (see xclient.cpp). Once start() has returned true its windows are up.
class FaxProgram {
 public:
  FaxProgram(const std::string& dir, const std::string& mode, const std::string& windows);
  ~FaxProgram();
  FaxProgram(const FaxProgram&) = delete;
  FaxProgram& operator=(const FaxProgram&) = delete;

  bool start();
  pid_t pid() const { return pid_; }
  // The full path of the executable, as the process listing shows it.
  const std::string& path() const { return path_; }
  // The close requests the client received, one "delete I" line each.
  std::string requests() const;
  // Waits for the client to end (killing it after `timeout_ms`) and returns its wait status.
  int reap(int timeout_ms);

 private:
  std::string dir_;
  std::string mode_;
  std::string windows_;
  std::string path_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
