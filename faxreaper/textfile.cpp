#include "faxreaper/textfile.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    // A 0x1A ends the data: the buffer is cut there and nothing more is read.
    if (const void* sub = std::memchr(buffer_, '\x1a', end_)) {
      end_ = static_cast<std::size_t>(static_cast<const char*>(sub) - buffer_);
      ended_ = true;
    }
    return true;
  }
}

bool TextReader::next_piece(char* buf, std::size_t max, std::size_t* len) {
  std::size_t n = 0;
  bool line_ended = false;
  while (n < max && !line_ended) {
    if (pos_ == end_ && !fill()) break;
    if (pos_ == end_) continue;  // a buffer cut to nothing by 0x1A; fill() now reports the end
    // Every byte gives at most one character, so no more bytes than characters still wanted
    // are looked at; a carriage return gives none, and the loop comes back for more.
    const char* src = buffer_ + pos_;
    std::size_t take = std::min(end_ - pos_, max - n);
    if (const void* lf = std::memchr(src, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(lf) - src) + 1;
      line_ended = true;
    }
    pos_ += take;
    const char* const stop = src + take;
    while (src < stop) {
      const void* cr = std::memchr(src, '\r', static_cast<std::size_t>(stop - src));
      const char* run_end = cr != nullptr ? static_cast<const char*>(cr) : stop;
      std::memcpy(buf + n, src, static_cast<std::size_t>(run_end - src));
      n += static_cast<std::size_t>(run_end - src);
      src = run_end + (cr != nullptr ? 1 : 0);
    }
  }
  buf[n] = '\0';
  *len = n;
  return n > 0;
}

}  // namespace faxreaper
