// The eight-lane decoder held to decode_run lane by lane: both code sizes, with and without the
// leak, states whose arithmetic wraps around, with and without the samples.
#include "lanes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec.hpp"
#include "simd.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecodeLanes, EveryLaneDecodesAsTheSingleRunDoes) {
  // The decoder is built for x86-64 alone, and runs where the processor has AVX2.
  if (!lanes_available()) {
    GTEST_SKIP() << (VOXMILL_X86_SIMD ? "no AVX2 on this processor"
                                      : "this build has no eight-lane decoder (x86-64's, AVX2)");
  }
  std::mt19937 rng(11);
  // Start states: the codec's own start, ordinary ones, and ones at the ends of the 32-bit
  // range, where the sums and products wrap.
  const CodecState starts[kLanes] = {start_state(),
                                     {1000, 40, 0, 8},
                                     {0xFFFFF000u, 300, 0, 8},
                                     {0x7FFFFFF0u, 0x7FFF0000u, 0, 8},
                                     {0x80000010u, 0xFFFFFFFFu, 0, 8},
                                     {12345, 0x40000000u, 0, 8},
                                     {0xFFFFFFFFu, 1, 0, 8},
                                     {8191 * 64, 2047, 0, 8}};
  for (const std::uint8_t comp : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const bool leak : {true, false}) {
      for (const std::size_t n : {std::size_t{8}, std::size_t{4096}, std::size_t{20000}}) {
        for (const bool store : {true, false}) {
          SCOPED_TRACE(testing::Message() << "comp " << int{comp} << ", leak " << leak << ", " << n
                                          << " codes, samples " << store);
          reset_codec();
          start_codec(comp);
          CodecSetup setup = codec_setup();
          setup.leak = leak;
          std::vector<Bytes> codes(kLanes, Bytes(n));
          for (std::size_t l = 0; l < kLanes; ++l) {
            // Lane 1 holds one code throughout (a step size that runs away), the others
            // random codes of the size.
            for (auto& c : codes[l])
              c = static_cast<std::uint8_t>(l == 1 ? 3 : rng() % (comp == 1 ? 4 : 8));
          }
          std::vector<Bytes> got(kLanes, Bytes(n, 0xAA));
          const std::uint8_t* code_at[kLanes];
          std::uint8_t* sample_at[kLanes];
          CodecState s[kLanes];
          for (std::size_t l = 0; l < kLanes; ++l) {
            code_at[l] = codes[l].data();
            sample_at[l] = got[l].data();
            s[l] = starts[l];
          }
          decode_lanes(setup, s, code_at, n, store ? sample_at : nullptr);
          for (std::size_t l = 0; l < kLanes; ++l) {
            SCOPED_TRACE(l);
            CodecState want = starts[l];
            Bytes expected(n);
            decode_run(setup, want, codes[l].data(), n, expected.data());
            EXPECT_EQ(s[l].est, want.est);
            EXPECT_EQ(s[l].delta, want.delta);
            if (store) {
              EXPECT_TRUE(got[l] == expected);
            } else {
              EXPECT_TRUE(got[l] == Bytes(n, 0xAA));
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace voxmill
