#include "reduce.hpp"

#include <cstring>

#include "bytes.hpp"

namespace voxmill {

bool needs_resize(const WAV_HD& hd) {
  return !(hd.modus == 1 && hd.byte_p_spl == 1 && hd.bit_p_spl == 8);
}

namespace {

// The reduction works through the frames in chunks into a small buffer of its own; full chunks
// have a fixed trip count and each instance a fixed stride, which lets the compiler vectorise
// the inner loops at -O2.
constexpr std::uint32_t kChunk = 4096;

template <std::uint32_t kFrameBytes, typename Frame>
void reduce_frames(const std::uint8_t* data, std::uint32_t frames, std::uint8_t* dst, Frame frame) {
  std::uint32_t base = 0;
  for (; frames - base >= kChunk; base += kChunk) {
    const std::uint8_t* in = data + std::size_t{base} * kFrameBytes;
    std::uint8_t* out = dst + base;
    for (std::uint32_t i = 0; i < kChunk; ++i) out[i] = frame(in + std::size_t{i} * kFrameBytes);
  }
  const std::uint32_t rest = frames - base;
  const std::uint8_t* in = data + std::size_t{base} * kFrameBytes;
  for (std::uint32_t i = 0; i < rest; ++i) dst[base + i] = frame(in + std::size_t{i} * kFrameBytes);
}

std::int32_t s16le(const std::uint8_t* p) { return static_cast<std::int16_t>(bytes::get_u16le(p)); }

// A mean of signed 16-bit samples to the nearest unsigned 8-bit step; 0 (silence) gives 128.
std::uint8_t to_u8(std::int32_t mean) {
  const std::int32_t v = (mean + 32768 + 128) >> 8;
  return static_cast<std::uint8_t>(v < 255 ? v : 255);
}

}  // namespace

void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& hd,
            std::uint8_t* dst) {
  if (hd.byte_p_spl == 1 && hd.modus == 1) {
    std::memcpy(dst, srcdata, frames);
  } else if (hd.byte_p_spl == 1) {
    reduce_frames<2>(srcdata, frames, dst, [](const std::uint8_t* f) {
      return static_cast<std::uint8_t>((std::uint32_t{f[0]} + f[1]) / 2);
    });
  } else if (hd.modus == 1) {
    reduce_frames<2>(srcdata, frames, dst, [](const std::uint8_t* f) { return to_u8(s16le(f)); });
  } else {
    // An arithmetic shift is the floor division by two, also for a negative sum.
    reduce_frames<4>(srcdata, frames, dst,
                     [](const std::uint8_t* f) { return to_u8((s16le(f) + s16le(f + 2)) >> 1); });
  }
}

}  // namespace voxmill
