// The voice file's 16-byte header (the program-wide record and the conversion between it and its
// bytes) and the count of codes its size gives.
#include "zvd.hpp"

#include <cstring>

#include "bytes.hpp"

namespace voxmill {

namespace {

// "ZyXEL", version 2, every other field 0: a constant, so the record is set before any code runs.
constexpr ZVD initial_zvd() {
  return ZVD{.id = {'Z', 'y', 'X', 'E', 'L'}, .no = 2, .res = {0, 0}, .comp = 0, .res1 = {0, 0}};
}

}  // namespace

constinit ZVD zvd = initial_zvd();

void reset_zvd() { zvd = initial_zvd(); }

ZVD get_zvd_header(const std::uint8_t* b) {
  ZVD hd{};
  std::memcpy(hd.id, b, 5);
  hd.no = b[5];
  hd.res[0] = bytes::get_u16le(b + 6);
  hd.res[1] = bytes::get_u16le(b + 8);
  hd.comp = bytes::get_u16le(b + 10);
  hd.res1[0] = bytes::get_u16le(b + 12);
  hd.res1[1] = bytes::get_u16le(b + 14);
  return hd;
}

void put_zvd_header(const ZVD& hd, std::uint8_t* b) {
  std::memcpy(b, hd.id, 5);
  b[5] = hd.no;
  bytes::put_u16le(b + 6, hd.res[0]);
  bytes::put_u16le(b + 8, hd.res[1]);
  bytes::put_u16le(b + 10, hd.comp);
  bytes::put_u16le(b + 12, hd.res1[0]);
  bytes::put_u16le(b + 14, hd.res1[1]);
}

std::uint64_t code_count(std::uint8_t comp, std::uint32_t size) {
  if (comp == 1) return std::uint64_t{4} * size;
  static constexpr std::uint64_t kLastGroup[3] = {0, 2, 5};
  return std::uint64_t{8} * (size / 3) + kLastGroup[size % 3];
}

bool count_fits(std::uint64_t n, std::uint32_t freq) {
  return n <= (freq == kCodeRate ? kMaxWavSamples : kMaxDecodedSamples);
}

}  // namespace voxmill
