// A Windows program under Wine for the tests: Wine's own notepad.exe, copied under the name the
// test gives it and started with Debian's loader in a Wine prefix of its own, on the X display
// that DISPLAY names.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// Wine's loader, or "" when Wine is not installed.
std::string wine_loader();

class WineProgram {
 public:
  // Notepad is copied to `exe` (directories made as needed) and started there, with the Wine
  // prefix `prefix` (created on the first start; a fresh one takes some seconds).
  WineProgram(std::string exe, std::string prefix);
  // Kills the program if it still runs and ends the prefix's wineserver with everything it
  // started.
  ~WineProgram();
  WineProgram(const WineProgram&) = delete;
  WineProgram& operator=(const WineProgram&) = delete;

  // Starts the program as `wine EXE` and waits until its main window "Untitled - Notepad" is
  // shown. False with the reason in `error` otherwise (with the end of Wine's log where the
  // program ended at its start). A start that ends at once is tried a second time.
  bool start(std::string* error);
  pid_t pid() const { return pid_; }
  // The main window, as xdotool names it.
  const std::string& window() const { return window_; }
  // Types `text` into the main window (xdotool, through the XTEST extension).
  bool type(const std::string& text);
  // Whether the program has ended (and been reaped) within `timeout_ms`; then `status` holds its
  // wait status.
  bool ended_within(int timeout_ms, int* status);

 private:
  // One start; `ended` tells that the program ended before its window was shown.
  bool start_once(std::string* error, bool* ended);

  std::string exe_;
  std::string prefix_;
  pid_t pid_ = -1;
  std::string window_;
};

}  // namespace testsupport
