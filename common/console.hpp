// The one output stream of both programs. Every message goes through console::print, which
// formats like printf and writes to standard output (or standard error), flushing at once: the
// messages open their lines with "\n" instead of ending them, so without the flush a line would
// stay invisible while the program waits. Tests capture the text instead.
#pragma once

#include <string>

namespace console {

void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text print would write, returned instead: for a caller that words a message once and
// prints it in more than one form.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends what print writes (when nothing captures it) to standard error instead of standard
// output, or back again: for a run whose standard output carries its data.
void use_standard_error(bool on);

// False once a write or flush of print's stream has failed (a full disk, a closed pipe): for a
// program whose answer is what it prints. Captured text is always written.
bool written();

// While a Capture lives, print appends to it instead of writing to standard output. Captures
// nest: the innermost one gets the text, and the one around it gets what follows its end. The
// tests' seam: the programs themselves never read their own messages back.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
  std::string* outer_;
};

}  // namespace console
