#include "faxreaper/textfile.hpp"

#include <unistd.h>

#include <cerrno>

namespace faxreaper {

bool TextReader::fill() {
  if (ended_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, kBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool TextReader::next_piece(char* buf, std::size_t max, std::size_t* len) {
  std::size_t n = 0;
  while (n < max) {
    if (pos_ == end_ && !fill()) break;
    const char c = buffer_[pos_];
    if (c == '\x1a') {
      ended_ = true;
      pos_ = end_ = 0;
      break;
    }
    ++pos_;
    if (c == '\r') continue;
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  *len = n;
  return n > 0;
}

}  // namespace faxreaper
