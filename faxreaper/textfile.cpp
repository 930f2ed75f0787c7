#include "textfile.hpp"

#include <algorithm>
#include <cstring>

namespace faxreaper {

bool TextReader::fill() {
  if (ended_) return false;
  const std::size_t got = source_.read(buffer_, kBufferSize);
  if (got == 0) {
    ended_ = true;
    return false;
  }
  pos_ = 0;
  end_ = got;
  lf_ = cr_ = kStale;
  // A 0x1A ends the data: the buffer is cut there and nothing more is read.
  if (const void* sub = std::memchr(buffer_, '\x1a', end_)) {
    end_ = static_cast<std::size_t>(static_cast<const char*>(sub) - buffer_);
    ended_ = true;
  }
  return true;
}

std::size_t TextReader::next(char c, std::size_t* cached) {
  if (*cached == kStale || *cached < pos_) {
    const void* at = std::memchr(buffer_ + pos_, c, end_ - pos_);
    *cached =
        at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - buffer_) : end_;
  }
  return *cached;
}

bool TextReader::next_piece(char* buf, std::size_t max, std::size_t* len) {
  std::size_t n = 0;
  bool line_ended = false;
  while (n < max && !line_ended) {
    if (pos_ == end_ && !fill()) break;
    if (pos_ == end_) continue;  // a buffer cut to nothing by 0x1A; fill() now reports the end
    // Every byte gives at most one character, so no more bytes than characters still wanted
    // are taken; a carriage return gives none, and the loop comes back for more.
    std::size_t stop = pos_ + std::min(end_ - pos_, max - n);
    const std::size_t lf = next('\n', &lf_);
    if (lf < stop) {
      stop = lf + 1;
      line_ended = true;
    }
    while (pos_ < stop) {
      const std::size_t run_end = std::min(next('\r', &cr_), stop);
      std::memcpy(buf + n, buffer_ + pos_, run_end - pos_);
      n += run_end - pos_;
      pos_ = run_end;
      if (pos_ < stop) ++pos_;  // the carriage return itself
    }
  }
  buf[n] = '\0';
  *len = n;
  return n > 0;
}

}  // namespace faxreaper
