// The voice file: its 16-byte header and the encoding procedure `voxmill`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Feeds `vsize` samples to to_adpcm in order, appending the completed code bytes to `out`. The
// codec must have been started; the bits of an incomplete last byte stay in the packer.
void encode_samples(const std::uint8_t* vdata, std::size_t vsize, std::vector<std::uint8_t>& out);

// Encodes `vdata` (mono 8-bit samples at 9600 Hz) into the voice file named by `fn`, which is
// rewritten with the extension ".ZVD". `type` is 1 (2-bit codes) or 2 (3-bit codes). Prints its
// own messages and returns the exit status: 0 also when the file cannot be created (after its
// message); 3 when writing it fails, after "\nCan't write ..." and the removal of the incomplete
// file, or when memory runs out.
int voxmill(const std::vector<std::uint8_t>& vdata, std::uint16_t type, std::string& fn);

}  // namespace voxmill
