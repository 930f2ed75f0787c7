#include "reduce.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "wav_header.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Layout {
  const char* name;
  std::uint16_t modus, byte_p_spl, bit_p_spl;
};

voxmill::WAV_HD header(const Layout& l) {
  voxmill::WAV_HD hd = voxmill::initial_wav();
  hd.modus = l.modus;
  hd.byte_p_spl = l.byte_p_spl;
  hd.bit_p_spl = l.bit_p_spl;
  return hd;
}

// The reduction as its contract states it, one frame at a time.
Bytes plain_reduce(const std::uint8_t* in, std::size_t frames, const Layout& l) {
  Bytes out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* f = in + i * l.modus * l.byte_p_spl;
    if (l.byte_p_spl == 1) {
      out[i] = static_cast<std::uint8_t>(l.modus == 1 ? f[0] : (f[0] + f[1]) / 2);
      continue;
    }
    std::int32_t sum = 0;
    for (int c = 0; c < l.modus; ++c)
      sum += static_cast<std::int16_t>(f[2 * c] | f[2 * c + 1] << 8);
    // The floor of the mean, also below zero.
    const std::int32_t mean = sum >= 0 || l.modus == 1 ? sum / l.modus : -((-sum + 1) / 2);
    const std::int32_t v = (mean + 32768 + 128) >> 8;
    out[i] = static_cast<std::uint8_t>(v < 255 ? v : 255);
  }
  return out;
}

// Random bytes, with words near the ends of the 16-bit range and near the rounding edges
// mixed in, where a saturating or a rounding step goes wrong first.
Bytes frames_data(std::size_t n, std::mt19937& rng) {
  Bytes v(n);
  static constexpr std::uint16_t kEdges[] = {0x7FFF, 0x8000, 0x7F80, 0x7F7F, 0x807F,
                                             0x8080, 0xFFFF, 0x0000, 0x0080, 0xFF7F};
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const std::uint16_t w = rng() % 3 == 0 ? kEdges[rng() % 10] : static_cast<std::uint16_t>(rng());
    v[i] = static_cast<std::uint8_t>(w);
    v[i + 1] = static_cast<std::uint8_t>(w >> 8);
  }
  if (n % 2 == 1) v[n - 1] = static_cast<std::uint8_t>(rng());
  return v;
}

const Layout kLayouts[] = {
    {"mono 8-bit", 1, 1, 8},     {"mono one byte, 4 bits", 1, 1, 4},
    {"stereo 8-bit", 2, 1, 8},   {"mono 16-bit", 1, 2, 16},
    {"stereo 16-bit", 2, 2, 16}, {"stereo 16 bits in 12", 2, 2, 12},
};

// Every layout, every count up to a few vector widths and some odd larger ones, from every start
// alignment of the source and the destination, into blocks of exactly the size: the vector
// loops and the frames they leave to the plain form give the plain result, in each form the
// processor has.
TEST(Resize, MatchesThePlainFormForEveryLayoutLengthAndAlignment) {
  std::mt19937 rng(441);
  for (const voxmill::ReduceForm form :
       {voxmill::ReduceForm::kPlain, voxmill::ReduceForm::kSse2, voxmill::ReduceForm::kAvx2}) {
    if (!voxmill::reduce_form_available(form)) continue;
    SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form));
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(l.name);
      const voxmill::WAV_HD hd = header(l);
      const std::size_t frame = std::size_t{l.modus} * l.byte_p_spl;
      std::vector<std::size_t> counts;
      for (std::size_t n = 0; n <= 130; ++n) counts.push_back(n);
      for (std::size_t n : {255u, 1023u, 4097u, 65537u}) counts.push_back(n);
      for (std::size_t n : counts) {
        for (std::size_t offset = 0; offset<32; offset += n> 130 ? 7 : 1) {
          SCOPED_TRACE(testing::Message() << n << " frames from offset " << offset);
          const Bytes raw = frames_data(offset + n * frame, rng);
          const Bytes expected = plain_reduce(raw.data() + offset, n, l);
          // The destination starts at the same misalignment as the source.
          Bytes got(offset + n, 0xA5);
          voxmill::resize(raw.data() + offset, static_cast<std::uint32_t>(n), hd,
                          got.data() + offset, form);
          ASSERT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(offset), got.end()), expected);
          for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(got[i], 0xA5);
        }
      }
    }
  }
}

// Pinned values: silence, the extremes, the rounding to the nearest step, the floor of a
// negative mean.
TEST(Resize, KnownFrames) {
  const struct {
    const char* name;
    Layout layout;
    Bytes in;
    Bytes expected;
  } cases[] = {
      {"8-bit stereo rounds down", {"", 2, 1, 8}, {255, 0, 1, 2, 200, 201}, {127, 1, 200}},
      {"16-bit mono: silence, extremes, the step below the top",
       {"", 1, 2, 16},
       {0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x7F, 0x7F, 0x80, 0x7F, 0x80, 0xFF},
       {128, 255, 0, 255, 255, 128}},
      // (-1 + 0) / 2 is -1 by the floor, which rounds to 128 all the same; (-257 + 0) / 2 = -129
      // gives (32639 + 128) >> 8 = 127.
      {"16-bit stereo floors a negative mean",
       {"", 2, 2, 16},
       {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0x7F},
       {128, 127, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.in.size() / (c.layout.modus * c.layout.byte_p_spl);
    Bytes got(n);
    voxmill::resize(c.in.data(), static_cast<std::uint32_t>(n), header(c.layout), got.data());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(plain_reduce(c.in.data(), n, c.layout), c.expected);
  }
}

}  // namespace
