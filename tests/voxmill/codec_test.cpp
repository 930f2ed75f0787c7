/*
 * Checks the ADPCM codec in two stages: worked examples for the single-step functions, then
 * comparisons of the block encoder and decoder with those functions on pseudo-random input. The
 * codec keeps its progress in shared variables (EstMax, Delta, Rdata, Rcnt and the sample buffer),
 * so a typical run resets them, sets rom_version, calls start_codec and then feeds samples or
 * codes. The comparisons run the plain functions first, copy their output and final state, restart
 * from the same point and run the block form. Uneven pieces check that the state carries over from
 * one call to the next.
 */
#include "codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference.hpp"

namespace voxmill {
namespace {

// Resets on both sides of a test, because the codec's variables outlive it: a step size must
// neither leak in from an earlier test nor be left for a later one. Several tests reset again
// between their own cases.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_codec();
    reset_reference();
  }
  void TearDown() override {
    reset_codec();
    reset_reference();
  }
};

// The code that the program's block encoder picks for one sample from the state as it stands:
// the packer is emptied first, so the code is the only one in the byte being assembled.
std::uint8_t block_code(std::uint8_t sample) {
  // Emptying the packer drops bits still waiting in it, and the encoding below advances EstMax and
  // Delta. The helper therefore suits checks of codes and state, not of packed bytes.
  Rdata = 0;
  Rcnt = 8;
  std::uint8_t bytes[max_code_bytes(1)];
  // One code has 2 or 3 bits and cannot complete a byte, so the returned byte count is 0.
  EXPECT_EQ(to_adpcm_block(&sample, 1, bytes), 0u);
  const unsigned bits = CompBit + 1u;
  // The fresh code starts at bit 8 of Rdata. With CompBit 2 it has 3 bits and the mask is 7, so
  // bits 8 to 10 are read; with CompBit 1 the mask is 3.
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(Rdata) >> 8) & ((1u << bits) - 1));
}

// What the encoder does with each sample: the code it emits and the state it leaves.
struct EncodeCase {
  const char* name;
  // 1 selects 2-bit codes, 2 selects 3-bit codes.
  std::uint8_t comp;
  double rom;
  std::vector<std::int32_t> samples;
  std::vector<std::int32_t> diffs;  // empty: not checked
  // The top bit of a code is the sign of the difference and the bits below it are the magnitude: 4
  // to 7 are negative among 3-bit codes, 2 and 3 among 2-bit codes.
  std::vector<std::uint8_t> codes;
  std::vector<std::int32_t> est;
  std::vector<std::int32_t> delta;  // empty: not checked
};

const std::vector<std::int32_t> kSix128(6, 128);

// First row, traced: sample 128 against estimate 0 differs by 32, more than three steps of 5, so
// the code is 3 and the estimate becomes 18. The step becomes (5 * 0x6607 + 8192) / 16384 = 138787
// / 16384, cut to 8. The next difference is 32 - 18 = 14, above one step of 8 but not two, so the
// code is 1.
const EncodeCase kEncodeCases[] = {
    {"3-bit, leak on",
     2,
     6.11,
     kSix128,
     {32, 14, 3, 0, -2, 1},
     {3, 1, 0, 0, 4, 0},
     {18, 29, 32, 34, 31, 33},
     {8, 7, 6, 5, 5, 5}},
    {"2-bit, leak on",
     1,
     6.11,
     kSix128,
     {32, 24, 13, 0, -5, 1},
     {1, 1, 1, 0, 2, 0},
     {8, 19, 32, 37, 31, 35},
     {7, 9, 12, 11, 10, 9}},
    {"3-bit, leak off", 2, 6.1, kSix128, {}, {3, 1, 0, 4, 0, 4}, {18, 30, 34, 31, 34, 32}, {}},
    {"2-bit, leak off", 1, 6.1, kSix128, {}, {1, 1, 1, 2, 0, 2}, {8, 19, 33, 27, 33, 28}, {}},
    {"eight samples of 0",
     2,
     6.11,
     std::vector<std::int32_t>(8, 0),
     {},
     std::vector<std::uint8_t>(8, 7),
     {-17, -43, -86, -155, -264, -440, -720, -1166},
     {8, 13, 21, 33, 53, 84, 134, 214}},
};

TEST_F(CodecTest, EncoderStepsMatchTheWorkedExamples) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    reset_codec();
    reset_reference();
    rom_version = c.rom;
    start_codec(c.comp);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      SCOPED_TRACE(i);
      if (!c.diffs.empty()) {
        // The 32 aims at the middle of the sample's band of 64 estimates: sample 128 covers 0 to
        // 63. This has to be read before to_adpcm moves EstMax.
        EXPECT_EQ((c.samples[i] - 128) * 64 + 32 - EstMax, c.diffs[i]);
      }
      // quantise needs the state from before the sample, so it runs ahead of to_adpcm, which
      // updates EstMax and Delta.
      EXPECT_EQ(quantise(c.samples[i]), c.codes[i]);
      to_adpcm(c.samples[i], bytes);
      EXPECT_EQ(EstMax, c.est[i]);
      if (!c.delta.empty()) {
        EXPECT_EQ(Delta, c.delta[i]);
      }
    }
    // The program's block encoder, one sample at a time, steps the same way.
    reset_codec();
    rom_version = c.rom;
    start_codec(c.comp);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "block encoder, sample " << i);
      // block_code clears the packer for each sample, yet the same estimates and steps must come
      // out, since the packed bits play no part in the prediction.
      EXPECT_EQ(block_code(static_cast<std::uint8_t>(c.samples[i])), c.codes[i]);
      EXPECT_EQ(EstMax, c.est[i]);
      if (!c.delta.empty()) {
        EXPECT_EQ(Delta, c.delta[i]);
      }
    }
  }
}

// Decoding the codes an encoder emitted reproduces its estimates, whatever the samples.
struct DecodeCase {
  const char* name;
  std::uint8_t comp;
  double rom;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> samples;
};

// The row of eight 7s continues the last row of kEncodeCases, whose estimates run from -17 to
// -1166. An estimate is divided by 64, rounding down, and 128 is added: -17 gives -1 + 128 = 127,
// and -1166 gives -19 + 128 = 109.
const DecodeCase kDecodeCases[] = {
    {"3-bit six 128", 2, 6.11, {3, 1, 0, 0, 4, 0}, std::vector<std::uint8_t>(6, 128)},
    {"2-bit six 128", 1, 6.11, {1, 1, 1, 0, 2, 0}, std::vector<std::uint8_t>(6, 128)},
    {"eight samples of 0",
     2,
     6.11,
     std::vector<std::uint8_t>(8, 7),
     {127, 127, 126, 125, 123, 121, 116, 109}},
    {"128, 128, then 192",
     2,
     6.11,
     {3, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
     {128, 128, 128, 129, 130, 131, 134, 138, 144, 153, 169, 193}},
};

TEST_F(CodecTest, DecoderReproducesTheWorkedExamples) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    reset_codec();
    reset_reference();
    rom_version = c.rom;
    start_codec(c.comp);
    for (auto code : c.codes) to_wav(code);
    // wav_pointer marks the end of the decoded samples. The storage grows ahead of it in steps of
    // 1024, so the comparison below has to stop there.
    ASSERT_EQ(wav_pointer, c.samples.size());
    EXPECT_EQ(std::vector<std::uint8_t>(wav_data.begin(), wav_data.begin() + wav_pointer),
              c.samples);
    // The program's block decoder gives the same samples.
    reset_codec();
    rom_version = c.rom;
    start_codec(c.comp);
    // to_wav_block writes one sample per code into a buffer the caller has sized, whereas to_wav
    // grows wav_data itself.
    std::vector<std::uint8_t> decoded(c.codes.size());
    to_wav_block(c.codes.data(), c.codes.size(), decoded.data());
    EXPECT_EQ(decoded, c.samples) << "block decoder";
  }
}

TEST_F(CodecTest, EncoderOfTwo128AndTen192EmitsTheCodesTheDecoderNeeds) {
  start_codec(2);
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> codes;
  // The jump from 128 to 192 leaves a difference of about 4100 against a step of 7, so code 3
  // repeats while the step grows. The same codes form the last row of kDecodeCases, where the
  // output passes 192 only at the twelfth sample.
  std::vector<std::int32_t> samples = {128, 128};
  samples.resize(12, 192);
  for (auto s : samples) {
    codes.push_back(quantise(s));
    to_adpcm(s, bytes);
  }
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{3, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
}

// The two signs do not mirror each other: 100 becomes 97 but -100 becomes -96, and 1 stays 1 while
// -1 becomes 0. Leaking the absolute value and putting the sign back would fail these rows.
TEST_F(CodecTest, LeakDividesTruncatingTowardZero) {
  const struct {
    std::int32_t in, out;
  } cases[] = {{100, 97},  {1, 1},      {-1, 0},      {-2, -1},
               {-17, -15}, {-100, -96}, {8191, 7945}, {-8192, -7945}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(leak(c.in), c.out);
  }
}

TEST_F(CodecTest, RomVersionAboveSixPointOneSwitchesTheLeakOn) {
  const struct {
    // 6.1 and 6.10 are the same double, so both leave the leak off. An ordered comparison with NaN
    // is false, which gives that row the same result.
    double rom;
    bool on;
  } cases[] = {{6.11, true}, {6.1, false}, {6.10, false},
               {6.0, false}, {6.2, true},  {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rom);
    rom_version = c.rom;
    EXPECT_EQ(leak_on(), c.on);
  }
}

// The counting search also decides once Delta has wrapped to zero or below: it then stops only
// at the last level, or when a subtraction wraps the difference.
TEST_F(CodecTest, QuantiserPicksTheMagnitudeByMultiplesOfDelta) {
  const struct {
    std::uint8_t comp;
    std::int32_t delta;
    std::int32_t diff;
    // The magnitude is the number of multiples of Delta strictly below the size of the difference,
    // up to the largest level. With Delta 5, a difference of 10 gives 1, 11 gives 2 and 16 gives
    // 3.
    std::uint8_t code;
  } cases[] = {{2, 5, 0, 0},   {2, 5, 4, 0},         {2, 5, 5, 0},
               {2, 5, 10, 1},  {2, 5, 11, 2},        {2, 5, 15, 2},
               {2, 5, 16, 3},  {2, 5, 232, 3},       {2, 5, -1, 4},
               {2, 5, -5, 4},  {2, 5, -10, 5},       {1, 5, 5, 0},
               {1, 5, 6, 1},   {1, 5, -5, 2},        {1, 5, -6, 3},
               {2, -5, 10, 3}, {2, 0, 10, 3},        {2, -5, 0, 0},
               {2, -5, -1, 7}, {2, 5, INT32_MIN, 7}, {2, INT32_MIN + 1, 10, 0},
               {1, -5, 10, 1}, {1, 0, -3, 3}};
  // In the row with Delta INT32_MIN + 1, subtracting Delta from 10 wraps to a negative number, so
  // the search stops at once with code 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "comp " << int{c.comp} << " delta " << c.delta << " diff " << c.diff);
    start_codec(c.comp);
    // Set after start_codec, which puts its own starting step into Delta.
    Delta = c.delta;
    // The difference for sample 128.
    const auto est = static_cast<std::int32_t>(32u - static_cast<std::uint32_t>(c.diff));
    // Sample 128 gives the difference 32 - EstMax, so a wanted difference of 10 needs an estimate
    // of 22. The unsigned subtraction above lets the INT32_MIN row wrap without signed overflow.
    EstMax = est;
    EXPECT_EQ(quantise(128), c.code);
    EstMax = est;
    // Comes last because block_code steps EstMax and Delta; the next case sets both again.
    EXPECT_EQ(block_code(128), c.code) << "block encoder";
  }
}

TEST_F(CodecTest, OutputLimitClampsTheEstimateOnly) {
  const struct {
    // The rows sit on the band edges: 8128 / 64 + 128 is exactly 255, and 8192 would be 256 and is
    // held at 255. Below zero the division rounds down, so -1 gives 127 and -8129 already gives 0.
    std::int32_t est;
    std::uint8_t sample;
  } cases[] = {{0, 128},    {63, 128},        {-1, 127},  {-64, 127}, {8128, 255}, {8191, 255},
               {8192, 255}, {INT32_MAX, 255}, {-8192, 0}, {-8129, 0}, {-8193, 0},  {INT32_MIN, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.est);
    EXPECT_EQ(wav_sample(c.est), c.sample);
  }
}

TEST_F(CodecTest, StepSizeHasItsFloorForEachCodeSize) {
  const struct {
    std::uint8_t comp;
    // Both codes have magnitude 0 and opposite signs, so the step shrinks as far as it can while
    // the estimate is pushed both ways.
    std::uint8_t up0, down0;
    // Rounding stops the shrinking. For 3-bit codes 5 * 0x399A + 8192 = 81922, and divided by
    // 16384 that is 5 again. For 2-bit codes 5 gives 79872 / 16384, cut to 4, and 4 gives exactly
    // 65536 / 16384 = 4.
    std::int32_t floor;
  } cases[] = {{2, 0, 4, 5}, {1, 0, 2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.comp});
    reset_codec();
    reset_reference();
    start_codec(c.comp);
    for (int i = 0; i < 1000; ++i) adaptive(i % 2 ? c.up0 : c.down0);
    EXPECT_EQ(Delta, c.floor);
    // The program's block decoder on the same codes.
    reset_codec();
    start_codec(c.comp);
    std::vector<std::uint8_t> codes(1000);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = i % 2 ? c.up0 : c.down0;
    std::vector<std::uint8_t> samples(codes.size());
    to_wav_block(codes.data(), codes.size(), samples.data());
    EXPECT_EQ(Delta, c.floor) << "block decoder";
  }
}

TEST_F(CodecTest, LongRunsOfMaximalCodesWrapAroundAndDecodingGoesOn) {
  const struct {
    std::uint8_t comp, code;
    int count;
  } cases[] = {{2, 3, 22}, {2, 7, 22}, {1, 1, 35}, {1, 3, 35}, {2, 3, 200}, {1, 3, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "comp " << int{c.comp} << " code " << int{c.code});
    reset_codec();
    reset_reference();
    start_codec(c.comp);
    bool wrapped = false;
    for (int i = 0; i < c.count; ++i) {
      // The next step size before its division, in 64 bits so that the overflow can be seen, and
      // taken before to_wav replaces Delta. The mask is 3 for 3-bit and 1 for 2-bit codes, which
      // drops the sign: code 7 uses entry 3. With 0x6607 the value passes INT32_MAX from Delta
      // 82219 on.
      const std::int64_t wide = std::int64_t{Delta} * MaxTbl[c.code & (c.comp * 2 - 1)] + 8192;
      if (wide > INT32_MAX || wide < INT32_MIN) wrapped = true;
      to_wav(c.code);
    }
    EXPECT_TRUE(wrapped);
    // One sample per code is still due after the step size has wrapped.
    EXPECT_EQ(wav_pointer, static_cast<std::uint32_t>(c.count));
  }
}

TEST_F(CodecTest, TwoBitConversionReplacesTheFirstTwoMultipliers) {
  start_codec(2);
  EXPECT_EQ(MaxTbl[0], 0x399A);
  EXPECT_EQ(MaxTbl[1], 0x3A9F);
  start_codec(1);
  // Measured against 16384, 0x3800 shrinks the step to 0.875 of itself and 0x5600 grows it by
  // about 1.34. A 2-bit code has magnitude 0 or 1, so it does not reach entries 2 and 3.
  EXPECT_EQ(MaxTbl[0], 0x3800);
  EXPECT_EQ(MaxTbl[1], 0x5600);
  EXPECT_EQ(MaxTbl[2], 0x4D14);
  EXPECT_EQ(MaxTbl[3], 0x6607);
  EXPECT_EQ(EstMax, 0);
  EXPECT_EQ(Delta, 5);
  EXPECT_EQ(Rdata, 0);
  EXPECT_EQ(Rcnt, 8);
}

TEST_F(CodecTest, SampleBufferGrowsInStepsOf1024) {
  start_codec(2);
  EXPECT_EQ(wav_alloc, 0u);
  to_wav(7);
  EXPECT_EQ(wav_alloc, 1024u);
  // One sample is already stored, so 1023 more fill the first 1024 exactly and the next call has
  // to grow the buffer.
  for (int i = 1; i < 1024; ++i) to_wav(i % 8);
  EXPECT_EQ(wav_alloc, 1024u);
  // Copied before the growth, to show afterwards that the samples survived it.
  const std::vector<std::uint8_t> first(wav_data.begin(), wav_data.begin() + 1024);
  to_wav(0);
  EXPECT_EQ(wav_alloc, 2048u);
  EXPECT_EQ(wav_pointer, 1025u);
  EXPECT_EQ(std::vector<std::uint8_t>(wav_data.begin(), wav_data.begin() + 1024), first);
}

// The block decoder is what the file decoder uses; it must be to_wav exactly, for both code
// sizes and with the leak on and off, including the growth of the buffer.
TEST_F(CodecTest, BlockDecodingEqualsOneCodeAtATime) {
  std::mt19937 rng(7);
  for (std::uint8_t comp : {1, 2}) {
    for (double rom : {6.11, 6.1}) {
      SCOPED_TRACE(testing::Message() << "comp " << int{comp} << " rom " << rom);
      std::vector<std::uint8_t> codes(5000);
      for (auto& c : codes) c = static_cast<std::uint8_t>(rng() % (comp == 1 ? 4 : 8));
      reset_codec();
      reset_reference();
      rom_version = rom;
      start_codec(comp);
      for (auto c : codes) to_wav(c);
      const std::vector<std::uint8_t> one(wav_data.begin(), wav_data.begin() + wav_pointer);
      const std::int32_t est = EstMax, delta = Delta;
      const std::uint32_t alloc = wav_alloc;

      reset_codec();

      reset_reference();
      rom_version = rom;
      start_codec(comp);
      // Pieces of 1, 1500 and 3499 codes: the second crosses the 1024 mark and the third crosses
      // three more steps in one call. For 5000 codes, growth in steps of 1024 ends at 5120.
      to_wav_codes(codes.data(), 1);
      to_wav_codes(codes.data() + 1, 1500);
      to_wav_codes(codes.data() + 1501, codes.size() - 1501);
      EXPECT_EQ(std::vector<std::uint8_t>(wav_data.begin(), wav_data.begin() + wav_pointer), one);
      EXPECT_EQ(EstMax, est);
      EXPECT_EQ(Delta, delta);
      EXPECT_EQ(wav_alloc, alloc);
    }
  }
}

// The block encoder is what the file encoder uses; it must be to_adpcm exactly, also after the
// step size has wrapped around (long runs of full-scale samples).
TEST_F(CodecTest, BlockEncodingEqualsOneSampleAtATime) {
  std::mt19937 rng(9);
  std::vector<std::uint8_t> samples;
  for (int i = 0; i < 3000; ++i) samples.push_back(static_cast<std::uint8_t>(rng()));
  // Six runs of 60 samples, alternating between 255 and 0 and starting with 255.
  for (int run = 0; run < 6; ++run) samples.insert(samples.end(), 60, run % 2 ? 0 : 255);
  for (int i = 0; i < 3000; ++i) samples.push_back(static_cast<std::uint8_t>(128 + rng() % 9));
  for (std::uint8_t comp : {1, 2}) {
    for (double rom : {6.11, 6.1}) {
      SCOPED_TRACE(testing::Message() << "comp " << int{comp} << " rom " << rom);
      reset_codec();
      reset_reference();
      rom_version = rom;
      start_codec(comp);
      std::vector<std::uint8_t> one;
      for (auto v : samples) to_adpcm(v, one);
      const std::int32_t est = EstMax, delta = Delta, rdata = Rdata;
      const std::uint8_t rcnt = Rcnt;

      reset_codec();

      reset_reference();
      rom_version = rom;
      start_codec(comp);
      std::vector<std::uint8_t> block;
      // The cuts fall inside a byte: the first call leaves 2 or 3 bits waiting, and 1002 samples
      // of 3 bits make 3006 bits, 6 past a byte boundary. Losing Rdata or Rcnt between calls would
      // change the bytes.
      to_adpcm_block(samples.data(), 1, block);
      to_adpcm_block(samples.data() + 1, 1001, block);
      to_adpcm_block(samples.data() + 1002, samples.size() - 1002, block);
      EXPECT_EQ(block, one);
      EXPECT_EQ(EstMax, est);
      EXPECT_EQ(Delta, delta);
      EXPECT_EQ(Rdata, rdata);
      EXPECT_EQ(Rcnt, rcnt);
    }
  }
}

// The block code against the plain forms from random points of a conversion: plausible states
// and any bits at all, where estimates and step sizes have wrapped around and the plain code
// still defines every bit of the result.
struct CodecState {
  // The order of these fields matters: start() is also called with a bare {0, 5, 0, 8}, and
  // state_now() fills them by position.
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
    // The full 32 bits are used, so negative and huge step sizes occur as well.
    s.est = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
    s.delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  } else {
    // From -10000 to 9999, a little beyond the -8192 to 8191 that maps to samples without
    // clamping; the step below runs from 4 to 3003.
    s.est = static_cast<std::int32_t>(rng() % 20000) - 10000;
    s.delta = static_cast<std::int32_t>(4 + rng() % 3000);
  }
  s.rdata = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
  // 1 to 8, with 8 being the value start_codec sets for an empty packer.
  s.rcnt = static_cast<std::uint8_t>(1 + rng() % 8);
  return s;
}

void start(std::uint8_t comp, double rom, const CodecState& s) {
  voxmill::reset_codec();
  voxmill::reset_reference();
  voxmill::rom_version = rom;
  // Has to precede the four assignments, because start_codec sets the same variables to its own
  // starting values and would wipe out the chosen state.
  voxmill::start_codec(comp);
  EstMax = s.est;
  Delta = s.delta;
  Rdata = s.rdata;
  Rcnt = s.rcnt;
}

CodecState state_now() { return {EstMax, Delta, Rdata, Rcnt}; }

// Uses EXPECT so that one failing run reports each field that differs.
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
        // The divisor, 1 to 8, is drawn anew at each sample, so the switches between 0 and 255
        // come at irregular distances.
        v[i] = (i / (1 + rng() % 8)) % 2 != 0 ? 255 : 0;
        break;
      case 2:
        v[i] = static_cast<std::uint8_t>(126 + rng() % 5);
        break;
      default:
        // Rises by 3 every 7 samples. The cast wraps it: sample 597 is 255, and sample 598 would
        // be 256 and becomes 0.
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

TEST(CodecBlocks, BlockEncoderMatchesToAdpcmSampleBySample) {
  std::mt19937_64 rng(20261222);
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 400; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      // Every fourth trial starts from arbitrary bits. The sample kind below uses the same trial %
      // 4, so these trials carry the ramps.
      const bool wild = trial % 4 == 3;
      const CodecState s0 = random_state(rng, wild);
      const auto samples = random_samples(rng, rng() % 700, trial % 4);

      start(c.comp, c.rom, s0);
      std::vector<std::uint8_t> plain{0xEE};  // bytes already in the output stay first
      for (std::uint8_t x : samples) voxmill::to_adpcm(x, plain);
      // Copied out before the second start() overwrites the shared variables.
      const CodecState plain_state = state_now();

      start(c.comp, c.rom, s0);
      std::vector<std::uint8_t> fast{0xEE};
      voxmill::to_adpcm_block(samples.data(), samples.size(), fast);

      ASSERT_EQ(plain, fast);
      expect_same_state(plain_state, state_now());
    }
  }
  // These tests have no fixture to clean up after them, so they put the shared state back
  // themselves.
  voxmill::reset_codec();
  voxmill::reset_reference();
}

TEST(CodecBlocks, BlockEncoderInPiecesMatchesOneBlock) {
  // The encoder feeds a recording in slices; the packer's state carries over between them.
  std::mt19937_64 rng(7);
  const auto samples = random_samples(rng, 10000, 0);
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    // Estimate 0, step 5 and an empty packer: the state a new conversion starts with.
    start(c.comp, c.rom, {0, 5, 0, 8});
    std::vector<std::uint8_t> whole;
    voxmill::to_adpcm_block(samples.data(), samples.size(), whole);
    const CodecState whole_state = state_now();

    start(c.comp, c.rom, {0, 5, 0, 8});
    std::vector<std::uint8_t> pieces;
    for (std::size_t at = 0; at < samples.size();) {
      // 1 to 37 samples, cut to what is left, so the loop moves forward each time and ends exactly
      // at the last sample.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 37, samples.size() - at);
      voxmill::to_adpcm_block(samples.data() + at, n, pieces);
      at += n;
    }
    EXPECT_EQ(whole, pieces);
    expect_same_state(whole_state, state_now());
  }
  voxmill::reset_codec();
  voxmill::reset_reference();
}

TEST(CodecBlocks, BlockDecoderMatchesToWavCodeByCode) {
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
        // In such runs about 15 codes in 16 are the highest one, negative with the largest
        // magnitude, and the rest are 0. Runs follow trial % 3 and wild states trial % 4, so the
        // two also meet, as in trial 3.
        code = static_cast<std::uint8_t>(runs ? (rng() % 16 != 0 ? codes_of_size - 1 : 0)
                                              : rng() % codes_of_size);
      }
      // Samples already decoded stay in front of the new ones.
      const std::uint32_t before = static_cast<std::uint32_t>(rng() % 1500);

      start(c.comp, c.rom, s0);
      for (std::uint32_t i = 0; i < before; ++i) voxmill::to_wav(i % codes_of_size);
      for (std::uint8_t code : codes) voxmill::to_wav(code);
      const std::vector<std::uint8_t> plain(voxmill::wav_data.begin(),
                                            voxmill::wav_data.begin() + voxmill::wav_pointer);
      const std::uint32_t plain_alloc = voxmill::wav_alloc;
      const CodecState plain_state = state_now();

      start(c.comp, c.rom, s0);
      // The leading samples go through to_wav in both passes, so a mismatch points to the block
      // call. Up to 1499 of them let that call begin at varied fill levels of the buffer.
      for (std::uint32_t i = 0; i < before; ++i) voxmill::to_wav(i % codes_of_size);
      voxmill::to_wav_codes(codes.data(), codes.size());
      const std::vector<std::uint8_t> fast(voxmill::wav_data.begin(),
                                           voxmill::wav_data.begin() + voxmill::wav_pointer);

      ASSERT_EQ(plain, fast);
      // The buffer must also have grown by the same steps, not merely hold the same samples.
      EXPECT_EQ(plain_alloc, voxmill::wav_alloc);
      expect_same_state(plain_state, state_now());
    }
  }
  voxmill::reset_codec();
  voxmill::reset_reference();
}

// The search's and the 16-bit decoder's estimates are the plain decoder's EstMax after each code,
// from any state, wrapped or not.
TEST(CodecBlocks, EstimatesAreThePlainDecodersEstMaxCodeByCode) {
  std::mt19937_64 rng(4242);
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    const unsigned codes_of_size = c.comp == 1 ? 4 : 8;
    for (int trial = 0; trial < 100; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const CodecState s0 = random_state(rng, trial % 4 == 3);
      std::vector<std::uint8_t> codes(rng() % 2000);
      for (auto& code : codes) code = static_cast<std::uint8_t>(rng() % codes_of_size);

      start(c.comp, c.rom, s0);
      std::vector<std::int32_t> plain;
      for (std::uint8_t code : codes) {
        // adaptive steps the estimate and the step size for one code without storing a sample,
        // which leaves the unclamped EstMax to compare.
        voxmill::adaptive(code);
        plain.push_back(EstMax);
      }
      const std::int32_t plain_delta = Delta;

      start(c.comp, c.rom, s0);
      // The qualified name means the CodecState declared directly in voxmill; unqualified, it
      // would be the struct defined above. The snapshot is taken after start() so that it holds
      // s0.
      voxmill::CodecState s = voxmill::codec_state();
      std::vector<std::int32_t> est(codes.size());
      voxmill::decode_estimates(voxmill::codec_setup(), s, codes.data(), codes.size(), est.data());
      ASSERT_EQ(plain, est);
      // decode_estimates advances the state passed to it. With no codes the step must still equal
      // the starting one, so this check needs no guard.
      EXPECT_EQ(static_cast<std::uint32_t>(plain_delta), s.delta);
      // The code list can be empty, and back() on an empty vector is undefined.
      if (!plain.empty()) {
        EXPECT_EQ(static_cast<std::uint32_t>(plain.back()), s.est);
      }
    }
  }
  voxmill::reset_codec();
  voxmill::reset_reference();
}

}  // namespace
}  // namespace voxmill
