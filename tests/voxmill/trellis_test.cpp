#include "trellis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codec.hpp"
#include "noise.hpp"

namespace voxmill {
namespace {

// A speech-like signal on the 16-bit scale: two gliding tones whose loudness comes and goes,
// over a little noise, with a pause.
std::vector<float> signal(std::size_t n, std::uint32_t seed) {
  testsupport::Noise noise(seed);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 9600;
    const double loud = i % 9600 < 7000 ? 0.5 + 0.5 * std::sin(6.0 * t) : 0.0;
    const double tones = 9000 * std::sin(2 * M_PI * (300 + 60 * std::sin(t)) * t) +
                         5000 * std::sin(2 * M_PI * 1270 * t);
    const double hiss = static_cast<double>(noise.next() >> 20) - 2048;
    v[i] = static_cast<float>(loud * tones + hiss);
  }
  return v;
}

std::vector<std::int32_t> targets(const std::vector<float>& v) {
  std::vector<std::int32_t> t(v.size());
  std::transform(v.begin(), v.end(), t.begin(), target_of);
  return t;
}

// The squared error of the design decoder's 8-bit output for `codes` against `v`, decoded from
// the start state.
double error_of(const CodecSetup& setup, const std::vector<std::uint8_t>& codes,
                const std::vector<float>& v) {
  CodecState s = start_state();
  std::vector<std::uint8_t> out(codes.size());
  decode_run(setup, s, codes.data(), codes.size(), out.data());
  double e = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const double d = (out[i] - 128) * 256.0 - v[i];
    e += d * d;
  }
  return e;
}

// The design's quantiser on the signal reduced to 8 bits, its codes taken from its packed bytes.
std::vector<std::uint8_t> greedy_codes(const CodecSetup& setup, const std::vector<float>& v) {
  std::vector<std::uint8_t> samples(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    samples[i] = static_cast<std::uint8_t>(
        std::clamp(static_cast<int>(std::lrint(v[i] / 256)) + 128, 0, 255));
  }
  std::vector<std::uint8_t> codes(v.size());
  CodecState s = start_state();
  for (std::size_t i = 0; i < v.size(); ++i) {
    // One sample at a time with the packer emptied: the code is the only one it holds.
    s.rdata = 0;
    s.rcnt = 8;
    std::uint8_t bytes[max_code_bytes(1)];
    encode_run(setup, s, &samples[i], 1, bytes);
    codes[i] = static_cast<std::uint8_t>((s.rdata >> 8) & ((1u << (setup.comp + 1)) - 1));
  }
  return codes;
}

struct Variant {
  const char* name;
  std::uint8_t comp;
  double rom;
};
const Variant kVariants[] = {
    {"3-bit, leak", 2, 6.11},
    {"3-bit, no leak", 2, 6.1},
    {"2-bit, leak", 1, 6.11},
    {"2-bit, no leak", 1, 6.1},
};

CodecSetup setup_for(const Variant& v) {
  reset_codec();
  rom_version = v.rom;
  start_codec(v.comp);
  return codec_setup();
}

TEST(Trellis, TheChosenCodesDecodeToTheStateItReports) {
  const std::vector<float> v = signal(3000, 7);
  const std::vector<std::int32_t> t = targets(v);
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    const CodecSetup setup = setup_for(variant);
    Trellis trellis(setup, 8, 1000, 50);
    // From the start state and from a state far from the signal; with and without a look-ahead.
    for (const CodecState start : {start_state(), CodecState{4000, 900, 0, 8}}) {
      for (const std::size_t context : {std::size_t{0}, std::size_t{50}}) {
        std::vector<std::uint8_t> codes(1000, 0xFF);
        const CodecState end = trellis.search(start, t.data() + 500, 1000, context, codes.data());
        CodecState s = start;
        std::vector<std::int32_t> est(codes.size());
        decode_estimates(setup, s, codes.data(), codes.size(), est.data());
        EXPECT_EQ(end.est, s.est);
        EXPECT_EQ(end.delta, s.delta);
        EXPECT_EQ(end.rcnt, start.rcnt);
        EXPECT_TRUE(std::all_of(codes.begin(), codes.end(),
                                [&](std::uint8_t c) { return c < (4u << (variant.comp - 1)); }));
        // Without codes the search reports the same end state.
        EXPECT_EQ(trellis.search(start, t.data() + 500, 1000, context, nullptr), end);
      }
    }
  }
}

// The search exists to play closer to the sound than the design's quantiser: on every variant
// it does, and more paths do better still. (A search that chose by a wrong state, or kept the
// wrong codes, would not.)
TEST(Trellis, PlaysCloserToTheSoundThanTheGreedyQuantiser) {
  const std::vector<float> v = signal(20000, 11);
  const std::vector<std::int32_t> t = targets(v);
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    const CodecSetup setup = setup_for(variant);
    const double greedy = error_of(setup, greedy_codes(setup, v), v);
    double last = greedy;
    for (const unsigned beam : {4u, 32u}) {
      SCOPED_TRACE(beam);
      Trellis trellis(setup, beam, v.size(), 0);
      std::vector<std::uint8_t> codes(v.size());
      trellis.search(start_state(), t.data(), v.size(), 0, codes.data());
      const double e = error_of(setup, codes, v);
      // At least 1 dB closer than the quantiser with 32 paths.
      if (beam == 32) {
        EXPECT_GT(10 * std::log10(greedy / e), 1.0);
      }
      EXPECT_LT(e, last);
      last = e;
    }
  }
}

// A recording that begins with seconds of digital silence plays after it as well as without
// it: no path falls in the silence into a state it cannot leave, and the beam does not fill
// with copies of one path. Searched as the encoder searches, block after block.
TEST(Trellis, SilenceBeforeTheSoundCostsNothing) {
  const std::vector<float> sound = signal(20000, 5);
  for (const Variant& variant : kVariants) {
    for (const unsigned beam : {4u, 24u}) {
      SCOPED_TRACE(testing::Message() << variant.name << ", " << beam << " paths");
      const CodecSetup setup = setup_for(variant);
      double error[2] = {};
      for (const std::size_t silence : {std::size_t{0}, std::size_t{5 * 9600}}) {
        std::vector<float> v(silence, 0.0f);
        v.insert(v.end(), sound.begin(), sound.end());
        const std::vector<std::int32_t> t = targets(v);
        constexpr std::size_t kStretch = 2048;
        Trellis trellis(setup, beam, kStretch, 64);
        std::vector<std::uint8_t> codes(v.size());
        CodecState s = start_state();
        for (std::size_t at = 0; at < v.size(); at += kStretch) {
          const std::size_t len = std::min(kStretch, v.size() - at);
          const std::size_t context = std::min<std::size_t>(64, v.size() - at - len);
          s = trellis.search(s, t.data() + at, len, context, codes.data() + at);
        }
        std::vector<std::uint8_t> out(v.size());
        CodecState d = start_state();
        decode_run(setup, d, codes.data(), codes.size(), out.data());
        double e = 0;
        for (std::size_t i = silence; i < v.size(); ++i) {
          const double diff = (out[i] - 128) * 256.0 - v[i];
          e += diff * diff;
        }
        // The silence itself plays as silence.
        for (std::size_t i = 0; i < silence; ++i) ASSERT_EQ(out[i], 128) << i;
        error[silence == 0 ? 0 : 1] = e;
      }
      EXPECT_LT(10 * std::log10(error[1] / error[0]), 0.5);
    }
  }
}

TEST(Trellis, TargetIsTheMiddleOfTheDecodersStep) {
  // Silence aims at estimate 32, the middle of the 64 estimates that decode to 128; a full-scale
  // sample at the middle of the top and bottom steps.
  EXPECT_EQ(target_of(0.0f), 32 << kTargetFraction);
  EXPECT_EQ(target_of(-32768.0f), (-8192 + 32) << kTargetFraction);
  EXPECT_EQ(target_of(32512.0f), (8128 + 32) << kTargetFraction);
  EXPECT_EQ(target_of(1.0f), (32 << kTargetFraction) + 4);
}

}  // namespace
}  // namespace voxmill
