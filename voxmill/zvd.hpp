// The voice file: its 16-byte header (the record, its bytes, the program-wide record `zvd`) and
// what its size says of its codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

inline constexpr std::size_t kZvdHeaderSize = 16;
// The rate of every voice file's codes: the file has no field for it.
inline constexpr std::uint32_t kCodeRate = 9600;

// The most samples a WAV file holds: its length fields are 32-bit, and main_length is 36 more
// than the count.
inline constexpr std::uint64_t kMaxWavSamples = UINT32_MAX - 36;
// The most samples the decoder gives the rate converter: they are counted in 32 bits, and the
// converter takes any such count.
inline constexpr std::uint64_t kMaxDecodedSamples = UINT32_MAX;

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

// The number of codes that `size` code bytes hold with code size `comp` (1: 2-bit, else 3-bit):
// four per byte; or eight per group of three bytes, a last group of one or two bytes giving the
// two or five codes whose bits are all there.
std::uint64_t code_count(std::uint8_t comp, std::uint32_t size);

// Whether `n` decoded samples are few enough whatever the rate: at 9600 Hz they go into the WAV
// file as they are (at most kMaxWavSamples), at any other rate they go through the converter
// (kMaxDecodedSamples). Prints nothing.
bool count_fits(std::uint64_t n, std::uint32_t freq);

}  // namespace voxmill
