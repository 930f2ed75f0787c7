#include "console.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace console {
namespace {
std::string* sink = nullptr;
bool to_stderr = false;
}  // namespace

void use_standard_error(bool on) { to_stderr = on; }

void print(const char* fmt, ...) {
  char small[512];
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  const char* text = small;
  std::vector<char> large;
  if (static_cast<std::size_t>(n) >= sizeof small) {
    large.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), fmt, again);
    text = large.data();
  }
  va_end(again);
  if (sink != nullptr) {
    sink->append(text, static_cast<std::size_t>(n));
  } else {
    std::FILE* const stream = to_stderr ? stderr : stdout;
    std::fwrite(text, 1, static_cast<std::size_t>(n), stream);
    std::fflush(stream);
  }
}

Capture::Capture() : outer_(sink) { sink = &text_; }
Capture::~Capture() { sink = outer_; }

}  // namespace console
