// The eight-lane encoder held to encode_run lane by lane, in every form this processor has: both
// code sizes, with and without the leak, states whose arithmetic wraps around, samples that hit
// the quantiser's edges (a difference of 0, full scale), the packer's bits left over.
#include "encode_lanes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "codec.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets the form for the test's lifetime.
struct FormSetting {
  explicit FormSetting(LaneForm f) { encode_lane_form = f; }
  ~FormSetting() { encode_lane_form = LaneForm::kAuto; }
  FormSetting(const FormSetting&) = delete;
  FormSetting& operator=(const FormSetting&) = delete;
};

TEST(EncodeLanes, EveryLaneEncodesAsTheSingleRunDoesInEveryForm) {
  std::mt19937 rng(23);
  // Start states: the codec's own start, ordinary ones, and ones at the ends of the 32-bit
  // range, where the sums and products wrap; the packer on a byte boundary, holding old bits.
  const CodecState starts[kEncodeLanes] = {start_state(),
                                           {1000, 40, 0x1234, 8},
                                           {0xFFFFF000u, 300, 0, 8},
                                           {0x7FFFFFF0u, 0x7FFF0000u, 0xFFFFFFFFu, 8},
                                           {0x80000010u, 0xFFFFFFFFu, 0, 8},
                                           {12345, 0x40000000u, 0xAB00, 8},
                                           {0xFFFFFFFFu, 1, 0, 8},
                                           {8191 * 64, 2047, 0, 8}};
  const struct {
    const char* name;
    LaneForm form;
  } forms[] = {{"plain", LaneForm::kPlain},
               {"sse2", LaneForm::kSse2},
               {"avx2", LaneForm::kAvx2},
               {"auto", LaneForm::kAuto}};
  for (const auto& f : forms) {
    if (!lane_form_available(f.form)) {
      std::printf("[ info ] the %s form is not available here\n", f.name);
      continue;
    }
    const FormSetting setting(f.form);
    for (const std::uint8_t comp : {std::uint8_t{1}, std::uint8_t{2}}) {
      for (const bool leak : {true, false}) {
        for (const std::size_t n :
             {std::size_t{0}, std::size_t{8}, std::size_t{4096}, std::size_t{20000}}) {
          SCOPED_TRACE(testing::Message() << f.name << ", comp " << int{comp} << ", leak " << leak
                                          << ", " << n << " samples");
          reset_codec();
          start_codec(comp);
          CodecSetup setup = codec_setup();
          setup.leak = leak;
          std::vector<Bytes> samples(kEncodeLanes, Bytes(n));
          for (std::size_t l = 0; l < kEncodeLanes; ++l) {
            for (std::size_t i = 0; i < n; ++i) {
              std::uint8_t v = static_cast<std::uint8_t>(rng());
              switch (l) {
                case 1:  // full scale, one way: a step size that runs away
                  v = 255;
                  break;
                case 2:  // silence: differences of 0 and of ±1
                  v = 128;
                  break;
                case 3:  // full-scale square wave
                  v = (i / 7) % 2 == 0 ? 0 : 255;
                  break;
                default:
                  break;
              }
              samples[l][i] = v;
            }
          }
          const std::size_t size = n * (comp + 1u) / 8;
          std::vector<Bytes> got(kEncodeLanes, Bytes(size + 1, 0xAA));
          const std::uint8_t* in[kEncodeLanes];
          std::uint8_t* out[kEncodeLanes];
          CodecState s[kEncodeLanes];
          for (std::size_t l = 0; l < kEncodeLanes; ++l) {
            in[l] = samples[l].data();
            out[l] = got[l].data();
            s[l] = starts[l];
          }
          encode_lanes(setup, s, in, n, out);
          for (std::size_t l = 0; l < kEncodeLanes; ++l) {
            SCOPED_TRACE(l);
            CodecState want = starts[l];
            Bytes expected(max_code_bytes(n) + 1, 0xAA);
            ASSERT_EQ(encode_run(setup, want, samples[l].data(), n, expected.data()), size);
            expected.resize(size + 1);  // the byte after the run stays as it was
            EXPECT_EQ(s[l], want);
            EXPECT_TRUE(got[l] == expected);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace voxmill
