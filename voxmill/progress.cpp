/*
 * Each redraw writes five characters and steps the cursor back over them, so the next redraw, or
 * the blanks from finish(), covers the same cells; shown_ records whether there is anything to
 * erase.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace voxmill {

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kEvery = std::chrono::milliseconds(100);
// " 100%" is the widest the line gets.
constexpr int kWidth = 5;

void put(int fd, const char* text, int n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, text, static_cast<std::size_t>(n));
    if (k <= 0) return;  // a terminal that refuses is no reason to stop a conversion
    text += k;
    n -= static_cast<int>(k);
  }
}

}  // namespace

Progress::Progress(std::uint64_t total, int fd)
    : total_(total), fd_(fd), terminal_(::isatty(fd) == 1), start_(Clock::now()), last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(std::uint64_t done) {
  if (!terminal_ || total_ == 0) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kQuiet || (shown_ >= 0 && now - last_ < kEvery)) return;
  // Rounds down, so 199 of 200 gives 99; a `done` past total_ is held at 100.
  const int percent = static_cast<int>(done >= total_ ? 100 : done * 100 / total_);
  if (percent == shown_) return;
  last_ = now;
  shown_ = percent;
  // Five characters, five backspaces and the terminating null: 7 is padded with three spaces
  // before its percent sign.
  char line[2 * kWidth + 1];
  const int n = std::snprintf(line, sizeof line, "%*d%%\b\b\b\b\b", kWidth - 1, percent);
  put(fd_, line, n);
}

void Progress::finish() {
  if (shown_ < 0) return;
  // Makes a second call, such as the destructor's after an explicit finish(), write nothing.
  shown_ = -1;
  put(fd_, "     \b\b\b\b\b", 2 * kWidth);
}

}  // namespace voxmill
