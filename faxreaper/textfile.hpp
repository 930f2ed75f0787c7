// Reading a file as text, as the fax log and the process listing are read: every carriage
// return is dropped wherever it stands, and a byte 0x1A ends the data even if more follows.
// The text comes in pieces, as a line-oriented reader with a fixed buffer gets it: a piece ends
// after its line feed (which stays in it), after `max` characters, or at the end of the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace faxreaper {

class TextReader {
 public:
  // Reads from `source`, which belongs to the caller and must outlive the reader.
  explicit TextReader(ByteSource& source) : source_(source) {}

  // Stores the next piece of at most `max` characters in `buf` (which holds `max` + 1 bytes)
  // followed by a terminating zero, and its length in `*len`. Returns false when the data has
  // ended and nothing is left. A read error ends the data.
  bool next_piece(char* buf, std::size_t max, std::size_t* len);

 private:
  bool fill();

  // The position of the next line feed (carriage return) in the buffer at or after pos_, or
  // end_ when there is none; kStale when not yet looked for since the last fill. Each is looked
  // for once per occurrence, not once per piece.
  std::size_t next(char c, std::size_t* cached);
  static constexpr std::size_t kStale = static_cast<std::size_t>(-1);

  ByteSource& source_;
  bool ended_ = false;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t lf_ = kStale;
  std::size_t cr_ = kStale;
  static constexpr std::size_t kBufferSize = 1 << 16;
  char buffer_[kBufferSize];
};

}  // namespace faxreaper
