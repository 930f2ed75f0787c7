// The progress line of the long best-sound conversions: a percentage on standard error, drawn
// only when standard error is a terminal and the run has lasted a second, redrawn at most ten
// times a second, and erased when the run ends. It is drawn after whatever the line already
// shows and stepped back over with backspaces, so a message the line holds (the messages open
// their lines) stays as it was, and nothing of it is left in the terminal's text. The messages
// themselves never change.
#pragma once

#include <chrono>
#include <cstdint>

namespace voxmill {

class Progress {
 public:
  // Progress over `total` units of work; `fd` is where it is drawn (standard error), if that
  // is a terminal.
  explicit Progress(std::uint64_t total, int fd = 2);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Erases the line (finish).
  ~Progress();

  // `done` of the units are done.
  void update(std::uint64_t done);
  // Erases the line, if it was drawn.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t total_;
  int fd_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point last_;
  int shown_ = -1;  // the percentage on the line, -1 for none
};

}  // namespace voxmill
