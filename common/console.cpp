#include "console.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace console {
namespace {
std::string* sink = nullptr;
bool to_stderr = false;
bool write_failed = false;

// Formats into `small` where the text fits, else into `large`; returns the text and sets `n` to
// its length (0 for a format error). Short messages allocate nothing, so that the message of
// running out of memory can still be printed.
__attribute__((format(printf, 4, 0))) const char* vformat(char (&small)[512],
                                                          std::vector<char>& large, std::size_t& n,
                                                          const char* fmt, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int got = std::vsnprintf(small, sizeof small, fmt, args);
  n = got < 0 ? 0 : static_cast<std::size_t>(got);
  const char* text = small;
  if (n >= sizeof small) {
    large.resize(n + 1);
    std::vsnprintf(large.data(), large.size(), fmt, again);
    text = large.data();
  }
  va_end(again);
  return text;
}

}  // namespace

void use_standard_error(bool on) { to_stderr = on; }

bool written() { return !write_failed; }

std::string format(const char* fmt, ...) {
  char small[512];
  std::vector<char> large;
  std::size_t n = 0;
  std::va_list args;
  va_start(args, fmt);
  const char* text = vformat(small, large, n, fmt, args);
  va_end(args);
  return std::string(text, n);
}

void print(const char* fmt, ...) {
  char small[512];
  std::vector<char> large;
  std::size_t n = 0;
  std::va_list args;
  va_start(args, fmt);
  const char* text = vformat(small, large, n, fmt, args);
  va_end(args);
  if (sink != nullptr) {
    sink->append(text, n);
    return;
  }
  std::FILE* const stream = to_stderr ? stderr : stdout;
  if (std::fwrite(text, 1, n, stream) != n || std::fflush(stream) != 0) write_failed = true;
}

Capture::Capture() : outer_(sink) { sink = &text_; }
Capture::~Capture() { sink = outer_; }

}  // namespace console
