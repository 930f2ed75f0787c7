// The fast paths of the converter against the plain ones, on random inputs: the block encoder
// against to_adpcm sample by sample, the block decoder against to_wav code by code, and the rate
// converter against the stepping of the error term one slot at a time. Random states include
// estimates and step sizes that have wrapped around, where the plain code still defines every
// bit of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "voxmill/bresenham.hpp"
#include "voxmill/codec.hpp"

namespace {

using voxmill::CompBit;
using voxmill::Delta;
using voxmill::EstMax;
using voxmill::Rcnt;
using voxmill::Rdata;

struct CodecState {
  std::int32_t est;
  std::int32_t delta;
  std::int32_t rdata;
  std::uint8_t rcnt;
};

// Starts a conversion and then puts the state where a random point of a conversion could have
// left it: a plausible one (a speech-sized estimate, a small step) or any bits at all.
CodecState random_state(std::mt19937_64& rng, bool wild) {
  CodecState s{};
  if (wild) {
    s.est = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
    s.delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  } else {
    s.est = static_cast<std::int32_t>(rng() % 20000) - 10000;
    s.delta = static_cast<std::int32_t>(4 + rng() % 3000);
  }
  s.rdata = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  s.rcnt = static_cast<std::uint8_t>(1 + rng() % 8);
  return s;
}

void start(std::uint8_t comp, double rom, const CodecState& s) {
  voxmill::reset_codec();
  voxmill::rom_version = rom;
  voxmill::start_codec(comp);
  EstMax = s.est;
  Delta = s.delta;
  Rdata = s.rdata;
  Rcnt = s.rcnt;
}

CodecState state_now() { return {EstMax, Delta, Rdata, Rcnt}; }

void expect_same_state(const CodecState& a, const CodecState& b) {
  EXPECT_EQ(a.est, b.est);
  EXPECT_EQ(a.delta, b.delta);
  EXPECT_EQ(a.rdata, b.rdata);
  EXPECT_EQ(a.rcnt, b.rcnt);
}

// Samples of a few kinds: anything, full-scale square waves (the step size races up), silence
// with a little noise (it settles at its floor), and slow ramps.
std::vector<std::uint8_t> random_samples(std::mt19937_64& rng, std::size_t n, int kind) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        v[i] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        v[i] = (i / (1 + rng() % 8)) % 2 != 0 ? 255 : 0;
        break;
      case 2:
        v[i] = static_cast<std::uint8_t>(126 + rng() % 5);
        break;
      default:
        v[i] = static_cast<std::uint8_t>(i * 3 / 7);
        break;
    }
  }
  return v;
}

struct CodecCase {
  const char* name;
  std::uint8_t comp;
  double rom;
};
constexpr CodecCase kCodecCases[] = {
    {"3-bit, leak on", 2, 6.11},
    {"3-bit, leak off", 2, 6.1},
    {"2-bit, leak on", 1, 6.11},
    {"2-bit, leak off", 1, 6.1},
};

TEST(FastPaths, BlockEncoderMatchesToAdpcmSampleBySample) {
  std::mt19937_64 rng(20261222);
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 400; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const bool wild = trial % 4 == 3;
      const CodecState s0 = random_state(rng, wild);
      const auto samples = random_samples(rng, rng() % 700, trial % 4);

      start(c.comp, c.rom, s0);
      std::vector<std::uint8_t> plain{0xEE};  // bytes already in the output stay first
      for (std::uint8_t x : samples) voxmill::to_adpcm(x, plain);
      const CodecState plain_state = state_now();

      start(c.comp, c.rom, s0);
      std::vector<std::uint8_t> fast{0xEE};
      voxmill::to_adpcm_block(samples.data(), samples.size(), fast);

      ASSERT_EQ(plain, fast);
      expect_same_state(plain_state, state_now());
    }
  }
  voxmill::reset_codec();
}

TEST(FastPaths, BlockEncoderInPiecesMatchesOneBlock) {
  // The encoder feeds a recording in slices; the packer's state carries over between them.
  std::mt19937_64 rng(7);
  const auto samples = random_samples(rng, 10000, 0);
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    start(c.comp, c.rom, {0, 5, 0, 8});
    std::vector<std::uint8_t> whole;
    voxmill::to_adpcm_block(samples.data(), samples.size(), whole);
    const CodecState whole_state = state_now();

    start(c.comp, c.rom, {0, 5, 0, 8});
    std::vector<std::uint8_t> pieces;
    for (std::size_t at = 0; at < samples.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 37, samples.size() - at);
      voxmill::to_adpcm_block(samples.data() + at, n, pieces);
      at += n;
    }
    EXPECT_EQ(whole, pieces);
    expect_same_state(whole_state, state_now());
  }
  voxmill::reset_codec();
}

TEST(FastPaths, BlockDecoderMatchesToWavCodeByCode) {
  std::mt19937_64 rng(1997);
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    const unsigned codes_of_size = c.comp == 1 ? 4 : 8;
    for (int trial = 0; trial < 300; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const CodecState s0 = random_state(rng, trial % 4 == 3);
      std::vector<std::uint8_t> codes(rng() % 2500);
      const bool runs = trial % 3 == 0;  // long runs of one code drive the step size to wrap
      for (auto& code : codes) {
        code = static_cast<std::uint8_t>(runs ? (rng() % 16 != 0 ? codes_of_size - 1 : 0)
                                              : rng() % codes_of_size);
      }
      // Samples already decoded stay in front of the new ones.
      const std::uint32_t before = static_cast<std::uint32_t>(rng() % 1500);

      start(c.comp, c.rom, s0);
      for (std::uint32_t i = 0; i < before; ++i) voxmill::to_wav(i % codes_of_size);
      for (std::uint8_t code : codes) voxmill::to_wav(code);
      const voxmill::SampleBuffer plain(voxmill::wav_data.begin(),
                                        voxmill::wav_data.begin() + voxmill::wav_pointer);
      const std::uint32_t plain_alloc = voxmill::wav_alloc;
      const CodecState plain_state = state_now();

      start(c.comp, c.rom, s0);
      for (std::uint32_t i = 0; i < before; ++i) voxmill::to_wav(i % codes_of_size);
      voxmill::to_wav_codes(codes.data(), codes.size());
      const voxmill::SampleBuffer fast(voxmill::wav_data.begin(),
                                       voxmill::wav_data.begin() + voxmill::wav_pointer);

      ASSERT_EQ(plain, fast);
      EXPECT_EQ(plain_alloc, voxmill::wav_alloc);
      expect_same_state(plain_state, state_now());
    }
  }
  voxmill::reset_codec();
}

// The rate converter as its stepping is defined: the error term tested after every source
// sample (averaging) or before every slot (repeating); a source index past the end reads the
// last sample.
void bresenham_stepwise(std::uint8_t* dst, std::uint32_t dstsize, const std::uint8_t* src,
                        std::uint32_t srcsize) {
  dst[0] = src[0];
  if (dstsize == 1) return;
  const std::int32_t d_src2 = static_cast<std::int32_t>(2 * srcsize);
  const std::int32_t d_dst2 = static_cast<std::int32_t>(2 * dstsize);
  auto at = [&](std::uint32_t i) -> std::uint32_t { return src[i < srcsize ? i : srcsize - 1]; };
  std::uint32_t out = 1;
  std::uint32_t pos = 1;
  if (static_cast<std::int32_t>(dstsize) < static_cast<std::int32_t>(srcsize)) {
    std::int32_t sum = -static_cast<std::int32_t>(srcsize);
    std::uint32_t m = 0;
    std::uint32_t m_cnt = 0;
    while (out < dstsize) {
      m += at(pos);
      ++pos;
      ++m_cnt;
      sum += d_dst2;
      if (sum >= 0) {
        sum -= d_src2;
        dst[out++] = static_cast<std::uint8_t>((m + at(pos)) / (m_cnt + 1));
        m = 0;
        m_cnt = 0;
      }
    }
    return;
  }
  std::int32_t sum = -static_cast<std::int32_t>(dstsize);
  for (; out < dstsize; ++out) {
    sum += d_src2;
    if (sum >= 0) {
      sum -= d_dst2;
      ++pos;
    }
    dst[out] = static_cast<std::uint8_t>(at(pos));
  }
}

TEST(FastPaths, RateConverterMatchesStepwise) {
  struct Range {
    const char* name;
    std::uint32_t src_lo, src_hi, dst_lo, dst_hi;
  };
  // Ratios around the program's own (44100 -> 9600, 9600 -> 44100), near-equal counts, single
  // samples, and ratios far beyond, where a run no longer fits a machine word.
  const Range ranges[] = {
      {"tiny", 1, 12, 1, 12},
      {"small, any ratio", 1, 400, 1, 400},
      {"shrinking by about 4.6", 4000, 5000, 850, 1100},
      {"growing by about 4.6", 850, 1100, 4000, 5000},
      {"growing by 8 to 40", 10, 60, 400, 2400},
      {"shrinking by 8 to 40", 400, 2400, 10, 60},
      {"near-equal", 1000, 1003, 998, 1005},
  };
  std::mt19937_64 rng(9600);
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    for (int trial = 0; trial < 300; ++trial) {
      const auto srcsize = static_cast<std::uint32_t>(r.src_lo + rng() % (r.src_hi - r.src_lo + 1));
      const auto dstsize = static_cast<std::uint32_t>(r.dst_lo + rng() % (r.dst_hi - r.dst_lo + 1));
      SCOPED_TRACE(std::to_string(srcsize) + " -> " + std::to_string(dstsize));
      std::vector<std::uint8_t> src(srcsize);
      for (auto& x : src) x = static_cast<std::uint8_t>(rng());
      // One guard byte after each destination catches a write past its end.
      std::vector<std::uint8_t> expected(dstsize + 1, 0xA5);
      std::vector<std::uint8_t> got(dstsize + 1, 0xA5);
      bresenham_stepwise(expected.data(), dstsize, src.data(), srcsize);
      voxmill::bresenham(got.data(), dstsize, src.data(), srcsize);
      ASSERT_EQ(expected, got);
    }
  }
}

TEST(FastPaths, RateConverterMatchesStepwiseAtTheProgramsRates) {
  // Ten seconds each way, as the loader and the decoder call it.
  const struct {
    std::uint32_t srcsize, dstsize;
  } cases[] = {{441000, 96000}, {96000, 441000}, {110250, 96040}, {96000, 480000}};
  std::mt19937_64 rng(44100);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.srcsize) + " -> " + std::to_string(c.dstsize));
    std::vector<std::uint8_t> src(c.srcsize);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> expected(c.dstsize + 1, 0x5A);
    std::vector<std::uint8_t> got(c.dstsize + 1, 0x5A);
    bresenham_stepwise(expected.data(), c.dstsize, src.data(), c.srcsize);
    voxmill::bresenham(got.data(), c.dstsize, src.data(), c.srcsize);
    ASSERT_EQ(expected, got);
  }
}

}  // namespace
