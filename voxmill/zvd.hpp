// The 16-byte header of a voice file: its record, its bytes, and the program-wide record `zvd`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

inline constexpr std::size_t kZvdHeaderSize = 16;

struct ZVD {
  std::uint8_t id[5];     // "ZyXEL"
  std::uint8_t no;        // 2
  std::uint16_t res[2];   // 0, 0
  std::uint16_t comp;     // 1: 2-bit codes, 2: 3-bit codes
  std::uint16_t res1[2];  // 0, 0
};

// The program-wide header record: written by the encoder, read into by the decoder.
extern ZVD zvd;
void reset_zvd();

ZVD get_zvd_header(const std::uint8_t* bytes16);
void put_zvd_header(const ZVD& hd, std::uint8_t* bytes16);

}  // namespace voxmill
