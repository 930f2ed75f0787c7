/*
 * Checks how WAV files are accepted, refused, reduced to 8-bit mono and counted at 9600 Hz,
 * comparing the status, the exact printed text and the samples. Files are built as bytes; load()
 * runs them from memory and the WavFileLoader fixture runs them from disk, and both fill the same
 * Loaded record. The read-counting tests open their files through counted_pread, which adds to the
 * global reads_made, so that counter has to be zeroed just before the call being measured. The
 * remaining tests start the built program and look at its output, its exit status and the size or
 * content of the file it leaves.
 */
#include "wav_loader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "console.hpp"
#include "input_file.hpp"
#include "process.hpp"
#include "program.hpp"
#include "reduce.hpp"
#include "reference.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using Layout = testsupport::WavLayout;
using testsupport::wav_file;

// Signed 16-bit samples as little-endian bytes.
Bytes s16(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) {
    // The conversion to unsigned works modulo 65536, so -2 becomes 0xFFFE and is stored as the
    // bytes FE FF. Shifting the unsigned value avoids any question about shifting a negative
    // number.
    const auto u = static_cast<std::uint16_t>(v);
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

// Multiplying by 37 alone would repeat after 256 bytes, so a block taken 256 bytes too early or
// too late would still compare equal. Adding i >> 8 shifts each stretch of 256 by one: byte 0 is
// 0, byte 256 is 1.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
  return b;
}

using testsupport::fmt_block;
using testsupport::riff_file;
using testsupport::RiffChunk;

// Joins byte blocks in the order given, for chunk bodies and expected results made of several
// parts.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the characters up to the first zero byte and leaves the terminator out, so chunk names
// come out as exactly four bytes.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// What one run of the loader leaves behind: its status, the text it printed and the samples the
// encoder would get.
struct Loaded {
  int status;
  std::string out;
  Bytes vdata;
};

Loaded load(const Bytes& file) {
  // The capture has to exist before the loader runs, as the messages are part of what is compared;
  // its text is read only after the loader has returned.
  console::Capture capture;
  Loaded r;
  r.status = voxmill::load_samples(file, r.vdata);
  r.out = capture.text();
  return r;
}

// The order that these cases and the extensible ones below pin down is channels, bytes per sample,
// bits per sample, format. Where a header breaks two rules, only the message of the earlier check
// may appear, so swapping two checks in the loader shows up as a different text.
TEST(WavLoader, RefusesHeadersInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    Layout layout;
    const char* message;
  };
  // A frame size of 4 is accepted only for stereo with 16 bits, so the rows try it with 8 bits and
  // in mono. The messages quote the value as it stands in the file.
  const Case cases[] = {
      {"modus 3 and format 2: only modus",
       {2, 3, 8000, 1, 8},
       "\nWAV modus (3) not 1 (MONO) or 2 (STEREO)"},
      {"modus 0", {1, 0, 8000, 1, 8}, "\nWAV modus (0) not 1 (MONO) or 2 (STEREO)"},
      {"a frame size of 4 with 8 bits (stereo)",
       {1, 2, 8000, 4, 8},
       "\nWAV bytes per sample (4) not 1 (8-Bit) or 2 (16-Bit)"},
      {"4 with 16 bits is no frame size in mono",
       {1, 1, 8000, 4, 16},
       "\nWAV bytes per sample (4) not 1 (8-Bit) or 2 (16-Bit)"},
      {"byte_p_spl 3 (stereo)",
       {1, 2, 8000, 3, 16},
       "\nWAV bytes per sample (3) not 1 (8-Bit) or 2 (16-Bit)"},
      {"byte_p_spl 0",
       {1, 1, 8000, 0, 8},
       "\nWAV bytes per sample (0) not 1 (8-Bit) or 2 (16-Bit)"},
      {"bits 4 and format 2: only bits",
       {2, 1, 8000, 1, 4},
       "\nWAV bits per sample (4) not 8 or 16"},
      {"format 2", {2, 1, 8000, 1, 8}, "\nWAV format (2) not 1 (PCM)"},
      {"format 65535", {65535, 2, 8000, 2, 16}, "\nWAV format (65535) not 1 (PCM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 100 bytes behind the header the file has something to encode, so status 4 and the empty
    // result can only come from the refused header.
    const Loaded r = load(wav_file(c.layout, pattern(100)));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, c.message);
    EXPECT_TRUE(r.vdata.empty());
  }
}

TEST(WavLoader, LooksAtNothingButTheFourFields) {
  Bytes f = wav_file(Layout{1, 1, 9600, 1, 8}, pattern(50));
  // Without the RIFF name the loader falls back to the fixed header at offsets 0 to 43. From here
  // on the fields it must ignore get wrong values: the names, the RIFF length, the format block's
  // length, the byte rate at 28 and the data length at 40. The 50 samples must still come out
  // whole.
  std::memcpy(f.data(), "JUNK", 4);
  bytes::put_u32le(f.data() + 4, 7);
  std::memcpy(f.data() + 8, "AVI ", 4);
  std::memcpy(f.data() + 12, "LIST", 4);
  bytes::put_u32le(f.data() + 16, 40);
  bytes::put_u32le(f.data() + 28, 1);
  std::memcpy(f.data() + 36, "fact", 4);
  bytes::put_u32le(f.data() + 40, 0xFFFFFFFF);
  const Loaded r = load(f);
  EXPECT_EQ(r.out, "\nResampling not meaningful.");
  EXPECT_EQ(r.vdata, pattern(50));
}

TEST(WavLoader, TakesTheSamplesFromTheChunksOrElseFromTheFixedHeader) {
  // Each file's fixed header holds mono 8-bit at 9600 Hz, so that the fixed reading takes
  // every byte from offset 44 on; a well-formed file gives its "data" chunk alone.
  const Layout mono{1, 1, 9600, 1, 8};
  // Format blocks, the sample pattern and the LIST body are shared by the cases, so the files
  // differ only in how their chunks are arranged.
  const Bytes fmt = fmt_block(mono);
  const Bytes samples = pattern(30);
  const Bytes list_info = concat({text("INFOISFT"), {6, 0, 0, 0}, text("sox 1\0")});
  // The expected result of the fallback: the rest of the file from byte 44, including any chunk
  // headers and trailing chunks that happen to lie there.
  const auto from_44 = [](const Bytes& f) { return Bytes(f.begin() + 44, f.end()); };

  Bytes canonical_with_tail = wav_file(mono, samples);
  // Declares 20 of the 30 sample bytes. The two ways of reading then give different results: the
  // chunk walk yields 20 bytes, the fixed header all 30. The three variants copied from this file
  // below rely on that difference.
  bytes::put_u32le(canonical_with_tail.data() + 40, 20);
  Bytes not_riff = canonical_with_tail;
  std::memcpy(not_riff.data(), "RIFX", 4);
  Bytes not_wave = canonical_with_tail;
  std::memcpy(not_wave.data() + 8, "WAVX", 4);
  Bytes short_fmt = canonical_with_tail;
  // A format block needs at least 16 bytes to hold all the fields up to the bits per sample; 14
  // ends just before them.
  bytes::put_u32le(short_fmt.data() + 16, 14);
  // The third member of a RiffChunk is the length written to the file in place of the real one.
  // Here LIST claims 1000 bytes, far more than the file holds.
  const Bytes runs_past_end = riff_file({{"fmt ", fmt}, {"LIST", list_info, 1000}});
  const Bytes no_data = riff_file({{"fmt ", fmt}, {"LIST", list_info}, {"fact", {1, 0, 0, 0}}});
  // The "data" chunk's first 16 bytes lie where the fixed header has its fields.
  const Bytes data_first =
      riff_file({{"data", concat({fmt, samples})}, {"fmt ", fmt_block(Layout{1, 2, 8000, 2, 16})}});
  // Odd sizes before the format block and before the samples: each chunk has its pad byte.
  const Bytes padded = riff_file(
      {{"junk", text("odd")}, {"fmt ", fmt}, {"LIST", text("abcde")}, {"data", pattern(25)}});
  Bytes cut_in_header = riff_file({{"fmt ", fmt}, {"LIST", list_info}});
  // Six of the eight bytes of a chunk header: the name and half of the length. The walk must not
  // take this for a data chunk of 30 bytes.
  cut_in_header.insert(cut_in_header.end(), {'d', 'a', 't', 'a', 30, 0});

  const struct {
    const char* name;
    Bytes file;
    Bytes expected;
  } cases[] = {
      {"a canonical file: its data_length", canonical_with_tail, pattern(20)},
      {"odd chunks followed by their pad bytes", padded, pattern(25)},
      {"not RIFF", not_riff, from_44(not_riff)},
      {"not WAVE", not_wave, from_44(not_wave)},
      {"a format block of 14 bytes", short_fmt, from_44(short_fmt)},
      {"a chunk running past the end", runs_past_end, from_44(runs_past_end)},
      {"no data chunk", no_data, from_44(no_data)},
      {"data before fmt", data_first, from_44(data_first)},
      {"the file ends inside a chunk header", cut_in_header, from_44(cut_in_header)},
  };
  // Since the fixed header says 9600 Hz mono 8-bit, neither reduction nor rate conversion touches
  // the bytes, and the result shows directly which part of the file was taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded r = load(c.file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nResampling not meaningful.");
    EXPECT_EQ(r.vdata, c.expected);
  }
}

TEST(WavLoader, TakesExtensiblePcmAsPcmAndRefusesOtherSubFormats) {
  // Format 0xFFFE marks the extensible format block, where the real format is a sub-format further
  // back in the block. Here byte_p_spl is 4, the size of a whole 16-bit stereo frame.
  const Layout ext{0xFFFE, 2, 9600, 4, 16};
  // Two frames with means 2000 and -6000. Reduced they are (2000 + 32896) >> 8 = 136 and (-6000 +
  // 32896) >> 8 = 105, the bytes expected below.
  const Bytes data = s16({1000, 3000, -5000, -7000});
  Bytes no_sub_format = fmt_block(ext);
  // The sub-format starts at byte 24 of the block, so cutting it there leaves everything but the
  // sub-format.
  no_sub_format.resize(24);
  Layout ext_mono8 = ext;
  ext_mono8.modus = 1;
  ext_mono8.byte_p_spl = 1;
  ext_mono8.bit_p_spl = 8;
  Layout ext_modus3 = ext;
  ext_modus3.modus = 3;
  Layout ext_bits24 = ext;
  // A 24-bit stereo frame takes 6 bytes, so both the byte count and the bit count are
  // unacceptable; the case shows that the byte count is reported.
  ext_bits24.bit_p_spl = 24;
  ext_bits24.byte_p_spl = 6;
  const struct {
    const char* name;
    Bytes file;
    const char* message;
    Bytes expected;
  } cases[] = {
      {"PCM",
       riff_file({{"fmt ", fmt_block(ext)}, {"fact", {2, 0, 0, 0}}, {"data", data}}),
       "\nResampling not meaningful.",
       {136, 105}},
      {"PCM, 8-bit mono",
       riff_file({{"fmt ", fmt_block(ext_mono8)}, {"data", {1, 2, 3}}}),
       "\nResampling not meaningful.",
       {1, 2, 3}},
      {"IEEE float",
       riff_file({{"fmt ", fmt_block(ext, 3)}, {"data", data}}),
       "\nWAV format (65534) not 1 (PCM)",
       {}},
      {"a block too short for a sub-format",
       riff_file({{"fmt ", no_sub_format}, {"data", data}}),
       "\nWAV format (65534) not 1 (PCM)",
       {}},
      {"PCM, but no data chunk: the fixed header",
       riff_file({{"fmt ", fmt_block(ext)}, {"LIST", data}}),
       "\nWAV format (65534) not 1 (PCM)",
       {}},
      {"three channels: the modus check first",
       riff_file({{"fmt ", fmt_block(ext_modus3)}, {"data", data}}),
       "\nWAV modus (3) not 1 (MONO) or 2 (STEREO)",
       {}},
      {"24 bits: the bytes check first",
       riff_file({{"fmt ", fmt_block(ext_bits24)}, {"data", data}}),
       "\nWAV bytes per sample (6) not 1 (8-Bit) or 2 (16-Bit)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded r = load(c.file);
    // An empty expectation stands for a refusal, so it selects status 4 here; a case that converts
    // must list at least one sample.
    EXPECT_EQ(r.status, c.expected.empty() ? 4 : 0);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.vdata, c.expected);
  }
}

TEST(WavLoader, ReducesEveryLayoutToOneSamplePerFrame) {
  struct Case {
    const char* name;
    Layout layout;
    Bytes data;
    Bytes expected;
  };
  // All rows are at 9600 Hz, so the result is the reduction alone. The last two values of the
  // 16-bit mono row mark the upper limit: 32639 gives 65535 >> 8 = 255, while 32640 gives 65536 >>
  // 8 = 256 and has to be held at 255 instead of wrapping to 0.
  const Case cases[] = {
      {"mono 8-bit is taken as it is", {1, 1, 9600, 1, 8}, {0, 1, 128, 255}, {0, 1, 128, 255}},
      {"mono 8-bit that says 16 bits is copied", {1, 1, 9600, 1, 16}, {5, 6, 7}, {5, 6, 7}},
      {"stereo 8-bit: mean rounded down, a trailing byte dropped",
       {1, 2, 9600, 1, 8},
       {255, 0, 10, 21, 128, 128, 7},
       {127, 15, 128}},
      // (v + 32768 + 128) >> 8, at most 255.
      {"mono 16-bit to the nearest step",
       {1, 1, 9600, 2, 16},
       s16({-32768, 32767, 0, -1, 127, 128, -129, 32639, 32640}),
       {0, 255, 128, 128, 128, 129, 127, 255, 255}},
      {"mono 16-bit that says 8 bits is read as 16-bit",
       {1, 1, 9600, 2, 8},
       s16({-32768, 0}),
       {0, 128}},
      {"mono 16-bit: an odd trailing byte dropped", {1, 1, 9600, 2, 16}, {0x00, 0x80, 0x7F}, {0}},
      // A mean of -128.5 rounds down to -129, which lies below the step of 128.
      {"stereo 16-bit: the mean rounded down",
       {1, 2, 9600, 2, 16},
       s16({-1, 0, -257, 0, -32768, -32767, 32767, 32767, 1000, -1000, 256, 257}),
       {128, 127, 0, 255, 128, 129}},
      {"stereo 16-bit: bytes after the last whole frame dropped",
       {1, 2, 9600, 2, 16},
       {0, 0, 0, 0, 1, 2, 3},
       {128}},
      // A stereo byte_p_spl that is the size of a whole frame: the standard layout.
      {"8-bit stereo with the frame size 2",
       {1, 2, 9600, 2, 8},
       {255, 0, 10, 21, 128, 128, 7},
       {127, 15, 128}},
      {"16-bit stereo with the frame size 4",
       {1, 2, 9600, 4, 16},
       s16({-1, 0, -257, 0, -32768, -32767, 32767, 32767}),
       {128, 127, 0, 255}},
      {"stereo with one byte per channel and 16 bits stays 8-bit",
       {1, 2, 9600, 1, 16},
       {255, 0, 10, 21},
       {127, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded r = load(wav_file(c.layout, c.data));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nResampling not meaningful.");
    EXPECT_EQ(r.vdata, c.expected);
  }
}

TEST(WavLoader, ReducesLongBlocksFrameByFrame) {
  // Long enough for the reduction's chunked loops, with a partial chunk and a partial frame.
  const std::size_t frames = 3 * 4096 + 5;
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(3);
  const struct {
    Layout layout;
    std::size_t frame_bytes;
  } cases[] = {{{1, 2, 9600, 1, 8}, 2}, {{1, 1, 9600, 2, 16}, 2}, {{1, 2, 9600, 2, 16}, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout.modus << " channels of " << c.layout.byte_p_spl);
    // The extra byte is an incomplete last frame. It must not produce a sample, or the result
    // would be one longer than `frames`.
    Bytes data(frames * c.frame_bytes + 1);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Bytes expected;
    // Computes the expected samples one frame at a time with floating point and division, so that
    // it does not share a shortcut with the code under test.
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* p = data.data() + f * c.frame_bytes;
      if (c.layout.byte_p_spl == 1) {
        expected.push_back(static_cast<std::uint8_t>((p[0] + p[1]) / 2));
        continue;
      }
      long sum = 0;
      for (int ch = 0; ch < c.layout.modus; ++ch) {
        // The two bytes are joined as an unsigned value and the cast supplies the sign: 00 80
        // becomes 0x8000 and then -32768.
        sum += static_cast<std::int16_t>(p[2 * ch] | p[2 * ch + 1] << 8);
      }
      // Integer division would round a negative mean towards zero. A stereo sum of -257 has the
      // mean -128.5, which must become -129 and not -128, as the two lie on different sides of an
      // 8-bit step.
      const long mean = static_cast<long>(std::floor(static_cast<double>(sum) / c.layout.modus));
      expected.push_back(static_cast<std::uint8_t>(std::min(255L, (mean + 32768 + 128) / 256)));
    }
    const Loaded r = load(wav_file(c.layout, data));
    EXPECT_EQ(r.vdata, expected);
  }
}

// The sample count is count x 960 / (rate / 10), with both divisions rounding down. At 11025 Hz
// the divisor is 1102, and 11025 x 960 / 1102 gives 9604.
TEST(WavLoader, ConvertsTheRateWithTheRateInWholeTens) {
  struct Case {
    const char* name;
    Layout layout;
    std::uint32_t bytes;
    const char* message;  // null: "\nResampling not meaningful."
    std::uint32_t samples;
  };
  // The rows at 9599, 9699 and 9700 Hz pin the edges of the band that is kept without conversion.
  // Although the messages say Bytes, they count frames: 8820 bytes of 16-bit stereo are announced
  // as 2205.
  const Case cases[] = {
      {"9600 Hz", {1, 1, 9600, 1, 8}, 1000, nullptr, 1000},
      {"9650 Hz keeps its own rate", {1, 1, 9650, 1, 8}, 1000, nullptr, 1000},
      {"9699 Hz", {1, 2, 9699, 1, 8}, 1000, nullptr, 500},
      {"9599 Hz: divisor 959",
       {1, 1, 9599, 1, 8},
       959,
       "\nResampling from 9599 Hz to 9600 Hz (959 Bytes to 960 Bytes)",
       960},
      {"9700 Hz",
       {1, 1, 9700, 1, 8},
       970,
       "\nResampling from 9700 Hz to 9600 Hz (970 Bytes to 960 Bytes)",
       960},
      {"8000 Hz",
       {1, 1, 8000, 1, 8},
       1000,
       "\nResampling from 8000 Hz to 9600 Hz (1000 Bytes to 1200 Bytes)",
       1200},
      {"11025 Hz: 960 to 1102",
       {1, 1, 11025, 1, 8},
       11025,
       "\nResampling from 11025 Hz to 9600 Hz (11025 Bytes to 9604 Bytes)",
       9604},
      {"16-bit stereo at 22050 Hz: counted in frames",
       {1, 2, 22050, 2, 16},
       8820,
       "\nResampling from 22050 Hz to 9600 Hz (2205 Bytes to 960 Bytes)",
       960},
      // 5000000 x 960 needs more than 32 bits.
      {"44100 Hz, 5000000 samples",
       {1, 1, 44100, 1, 8},
       5000000,
       "\nResampling from 44100 Hz to 9600 Hz (5000000 Bytes to 1088435 Bytes)",
       1088435},
      {"10 Hz, the lowest rate",
       {1, 1, 10, 1, 8},
       1000,
       "\nResampling from 10 Hz to 9600 Hz (1000 Bytes to 960000 Bytes)",
       960000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded r = load(wav_file(c.layout, pattern(c.bytes)));
    EXPECT_EQ(r.status, 0);
    // A null message selects the text for a rate that is kept, which spares the rows inside the
    // band from repeating it.
    EXPECT_EQ(r.out, c.message ? c.message : "\nResampling not meaningful.");
    EXPECT_EQ(r.vdata.size(), c.samples);
  }
}

// Whatever the reason, a file that leaves nothing to encode ends with status 4; the cases differ
// in whether something is printed. A header without samples is silent, but a bad header is still
// reported even when no samples follow it.
TEST(WavLoader, EndsQuietlyOrWithAMessageWhenNothingIsLeftToEncode) {
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  Bytes header_only = wav_file(Layout{1, 2, 8000, 2, 16}, {});
  // At 4000000000 Hz the 100 samples come to 100 x 960 / 400000000, which rounds down to 0, so
  // there is no message. A partial frame at 9600 Hz does print one, because the rate is found to
  // need no conversion before the empty result ends the run.
  const Case cases[] = {
      {"43 bytes", Bytes(43, 0), "\nWAV file too small"},
      {"no bytes", {}, "\nWAV file too small"},
      {"exactly 44 bytes", header_only, ""},
      {"44 bytes with a bad header", wav_file(Layout{1, 5, 8000, 1, 8}, {}),
       "\nWAV modus (5) not 1 (MONO) or 2 (STEREO)"},
      {"less than a frame at 9600 Hz", wav_file(Layout{1, 2, 9600, 2, 16}, {1, 2, 3}),
       "\nResampling not meaningful."},
      {"less than a frame at 8000 Hz", wav_file(Layout{1, 2, 8000, 1, 8}, {1}), ""},
      {"a target size of 0", wav_file(Layout{1, 1, 4000000000u, 1, 8}, pattern(100)), ""},
      {"0 Hz", wav_file(Layout{1, 1, 0, 1, 8}, pattern(100)), "\nWAV sample rate (0) below 10 Hz"},
      {"9 Hz", wav_file(Layout{1, 1, 9, 1, 8}, pattern(100)), "\nWAV sample rate (9) below 10 Hz"},
      // 1200000 x 960 / 1 is beyond the counts the rate converter takes.
      {"a target size of 2^30 or more", wav_file(Layout{1, 1, 10, 1, 8}, pattern(1200000)),
       "\nResampling from 10 Hz to 9600 Hz would give too many Bytes (1152000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded r = load(c.file);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, c.message);
    EXPECT_TRUE(r.vdata.empty());
  }
}

// The loader on real files: the paths that concern reading the source.
class WavFileLoader : public testing::Test {
 protected:
  // Runs the loader on a file from disk and gives the same record as load(). The source must be
  // closed when the loader returns, on success and on refusal alike, and the check is made here so
  // that each test of the fixture includes it.
  Loaded resample(const std::string& path) {
    voxmill::InputFile fp;
    EXPECT_TRUE(fp.open(path)) << path;
    // Set up after the file is opened, so the captured text is the loader's alone.
    console::Capture capture;
    Loaded r;
    r.status = voxmill::load_samples(fp, r.vdata);
    r.out = capture.text();
    EXPECT_FALSE(fp.is_open()) << "the source stays open";
    return r;
  }
  testsupport::TempDir dir_;
};

// The rows carry no expected samples: the in-memory result serves as the expectation, and the
// tests above establish that one. The files are chosen for the different routes to the samples:
// chunk walk, fixed header, with and without reduction or rate conversion, and refusals.
TEST_F(WavFileLoader, LoadsAsFromMemory) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"mono 8-bit at 9600 Hz, read straight into the result",
       wav_file(Layout{1, 1, 9600, 1, 8}, pattern(3000))},
      {"16-bit stereo at 44100 Hz", wav_file(Layout{1, 2, 44100, 2, 16}, pattern(44100))},
      {"8-bit mono at 8000 Hz", wav_file(Layout{1, 1, 8000, 1, 8}, pattern(999))},
      {"a bad header", wav_file(Layout{3, 1, 8000, 1, 8}, pattern(10))},
      {"43 bytes", Bytes(43, 1)},
      {"44 bytes", wav_file(Layout{1, 1, 8000, 1, 8}, {})},
      // The chunks, on each way through the file loader.
      {"mono 8-bit at 9600 Hz with chunks before and after the samples",
       riff_file({{"fmt ", fmt_block(Layout{})},
                  {"LIST", pattern(27)},
                  {"data", pattern(3001)},
                  {"id3 ", pattern(10)}})},
      {"mono 8-bit at 9600 Hz with nothing in its data chunk",
       riff_file({{"fmt ", fmt_block(Layout{})}, {"LIST", pattern(20)}, {"data", {}}})},
      {"16-bit stereo, frame size 4, a chunk before the samples",
       riff_file({{"fmt ", fmt_block(Layout{1, 2, 22050, 4, 16})},
                  {"LIST", pattern(9)},
                  {"data", pattern(8820)}})},
      {"a chunk before the format block",
       riff_file({{"JUNK", Bytes(28, 0)}, {"fmt ", fmt_block(Layout{})}, {"data", pattern(500)}})},
      {"extensible PCM, 8-bit stereo at 8000 Hz",
       riff_file({{"fmt ", fmt_block(Layout{0xFFFE, 2, 8000, 2, 8})},
                  {"fact", {250, 0, 0, 0}},
                  {"data", pattern(500)}})},
      {"extensible IEEE float",
       riff_file({{"fmt ", fmt_block(Layout{0xFFFE, 2, 8000, 8, 32}, 3)}, {"data", pattern(64)}})},
      {"a refused format block after a chunk",
       riff_file({{"JUNK", {}}, {"fmt ", fmt_block(Layout{1, 3, 8000, 1, 8})}, {"data", {1}}})},
      {"a chunk running past the end: the fixed header",
       riff_file({{"fmt ", fmt_block(Layout{1, 2, 8000, 1, 8})}, {"LIST", pattern(40), 41}})},
      {"44 bytes with a chunk before the format block", Bytes(riff_file({{"JUNK", Bytes(24, 0)}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same path, so the file must be closed and read afresh for each row.
    const std::string path = dir_.file("in.wav");
    testsupport::write_file(path, c.file);
    const Loaded from_file = resample(path);
    const Loaded from_memory = load(c.file);
    EXPECT_EQ(from_file.status, from_memory.status);
    EXPECT_EQ(from_file.out, from_memory.out);
    EXPECT_EQ(from_file.vdata, from_memory.vdata);
  }
}

TEST_F(WavFileLoader, RefusesASourceThatCannotBeReadWhole) {
  const std::string fifo = dir_.file("fifo");
  // Nothing ever opens the writing end. An open or a read that waited for a writer would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file of 4 GiB: its sizes would not fit the 32-bit counts.
  const std::string huge = dir_.file("huge.wav");
  testsupport::write_file(huge, wav_file(Layout{1, 1, 8000, 1, 8}, {}));
  // One byte more than the largest 32-bit size: cut to 32 bits, the length would read as 0.
  // truncate only extends the file, so the 4 GiB take no disk space.
  ASSERT_EQ(::truncate(huge.c_str(), 0x100000000LL), 0);
  // All four can be opened, which resample() checks, so the refusal has to come later: a
  // directory, a pipe, a device and a file that is too long.
  const std::string cases[] = {dir_.path(), fifo, "/dev/null", huge};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const Loaded r = resample(path);
    // Status 3 is for a source that could not be read, as opposed to status 4 for a file that was
    // read and found unsuitable.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "\nCan't read \"" + path + "\".");
    EXPECT_TRUE(r.vdata.empty());
  }
}

// The reads a source makes, counted: the chunk walk reads its chunk headers in blocks, once.
std::size_t reads_made = 0;
ssize_t counted_pread(int fd, void* data, std::size_t n, off_t offset) {
  // Counts the call and passes it on unchanged. As it is handed over as a plain function and has
  // no object of its own, the count has to live in a global.
  ++reads_made;
  return ::pread(fd, data, n, offset);
}

// The conversion's verdict and --info's, without and with --best, each from one walk of the
// file's chunks, and the walk a read per block of chunk headers, not per chunk.
TEST_F(WavFileLoader, GivesTheConversionsAndInfosVerdictsFromOneWalkInBlocks) {
  std::vector<RiffChunk> many;
  // Empty chunks are 8 bytes each, so these make 16000 bytes of chunk headers. A walk with a read
  // per chunk would need over 2000 reads, where the cases below expect 2 in total.
  for (int i = 0; i < 2000; ++i) many.push_back({"JUNK", {}});
  many.push_back({"fmt ", fmt_block(Layout{1, 2, 8000, 4, 16})});
  many.push_back({"data", pattern(4000)});
  std::vector<RiffChunk> refused = many;
  // Index 2000 is the format block, right after the 2000 empty chunks. Three channels make it a
  // refusal that can only be found by walking past all of them.
  refused[2000] = {"fmt ", fmt_block(Layout{1, 3, 8000, 2, 16})};
  using R = voxmill::WavReason;
  // `plain` and `best` are the verdicts without and with --best. They differ where --best takes
  // more: 24-bit samples, and 9650 Hz, which it converts instead of keeping.
  const struct {
    const char* name;
    Bytes file;
    R plain;
    R best;
    std::size_t reads;  // by check_wav: the header, then the blocks of chunk headers
  } cases[] = {
      {"2000 empty chunks before the format block", riff_file(many), R::kResampled, R::kResampled,
       2},
      {"the same, refused by its format block", riff_file(refused), R::kModus, R::kModus, 2},
      {"refused by the fixed header before anything behind it is read; 24-bit, read by --best",
       wav_file(Layout{1, 1, 8000, 3, 24}, pattern(30)), R::kBytesPerSample, R::kResampled, 1},
      {"9600 Hz, kept without --best only", wav_file(Layout{1, 1, 9650, 1, 8}, pattern(30)),
       R::kKept, R::kResampled, 1},
      {"less than a frame at a rate kept", wav_file(Layout{1, 2, 9600, 2, 16}, {1, 2, 3}),
       R::kNoSamplesAtRate, R::kNoSamplesAtRate, 1},
      {"too many samples", wav_file(Layout{1, 1, 10, 1, 8}, pattern(1200000)), R::kTooManySamples,
       R::kTooManySamples, 1},
      {"too small", Bytes(43, 0), R::kTooSmall, R::kTooSmall, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("in.wav");
    testsupport::write_file(path, c.file);
    // Index 0 holds the result without --best and index 1 the one with it.
    voxmill::WavInput in[2]{};
    R reason[2]{};
    for (int best = 0; best < 2; ++best) {
      // A new InputFile for each verdict, so the second cannot profit from anything the first has
      // already read.
      voxmill::InputFile fp(counted_pread);
      ASSERT_TRUE(fp.open(path));
      // Zeroed after the open, so that only the reads made by check_wav are counted.
      reads_made = 0;
      reason[best] = voxmill::check_wav(fp, in[best], best == 1);
      if (best == 0) {
        EXPECT_EQ(reads_made, c.reads);
      }
    }
    EXPECT_EQ(reason[0], c.plain);
    EXPECT_EQ(reason[1], c.best);
    voxmill::InputFile fp(counted_pread);
    ASSERT_TRUE(fp.open(path));
    reads_made = 0;
    // Both verdicts from a single call must agree with the two separate ones, in the reason and in
    // the sample count.
    const voxmill::WavVerdicts v = voxmill::examine_wav(fp);
    // At least 2 reads are allowed even where check_wav made do with 1: the plain verdict may be
    // settled by the fixed header while the one for --best needs to look at what follows.
    EXPECT_LE(reads_made, std::max<std::size_t>(c.reads, 2));
    EXPECT_EQ(v.plain, reason[0]);
    EXPECT_EQ(v.best, reason[1]);
    EXPECT_EQ(v.plain_in.count, in[0].count);
    EXPECT_EQ(v.best_in.count, in[1].count);
    // The conversion prints the loader's words for its reason, and nothing else.
    voxmill::InputFile conv;
    ASSERT_TRUE(conv.open(path));
    console::Capture capture;
    voxmill::WavInput opened{};
    voxmill::open_wav(conv, opened, false);
    // The expected text is built from the reason and the fields that check_wav returned above, so
    // this ties the printed message to the verdict for the same file.
    EXPECT_EQ(capture.text(), voxmill::wav_message(reason[0], in[0], path));
  }
}

// A file of nearly 4 GiB of empty chunks, a hole on the disk, with a format block of `layout`
// and 96 bytes of samples at its end, from `kHolesTail` on.
constexpr std::uint64_t kHolesTail = 0xFFFFFF04u;  // on the grid of the 8-byte chunks from 12
void write_holes_file(const std::string& path, const Layout& layout) {
  Bytes head = text("RIFF\xf4\xff\xff\xffWAVE");
  // The zeros from offset 12 on read as chunks with an empty name and length 0, and the hole that
  // follows continues them. About 537 million such chunks lie before the tail.
  head.resize(44, 0);
  testsupport::write_file(path, head);
  // The format block's length is written as 16, so `layout` has to be one with the short block;
  // the extensible one is longer, and the data chunk would not be found where the tests expect it.
  const Bytes tail = concat(
      {text("fmt "), {16, 0, 0, 0}, fmt_block(layout), text("data"), {96, 0, 0, 0}, pattern(96)});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // The ASSERT macros return from the function they stand in, which is why this one returns void.
  // A failure here ends only this helper, and the calling test goes on with the file as it is.
  ASSERT_GE(fd, 0);
  // Writing far beyond the current end leaves the range in between as a hole that reads as zeros
  // and takes up no disk space.
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kHolesTail)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// The walk steps over the hole without reading it, to the format block and the samples.
TEST_F(WavFileLoader, StepsOverAHoleOfEmptyChunks) {
  const std::uint64_t tail_at = kHolesTail;
  const struct {
    const char* name;
    Layout layout;
    voxmill::WavReason reason;
  } cases[] = {
      {"taken", {1, 1, 8000, 1, 8}, voxmill::WavReason::kResampled},
      {"refused", {1, 3, 8000, 1, 8}, voxmill::WavReason::kModus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("holes.wav");
    write_holes_file(path, c.layout);
    voxmill::InputFile fp(counted_pread);
    ASSERT_TRUE(fp.open(path));
    reads_made = 0;
    voxmill::WavInput in{};
    EXPECT_EQ(voxmill::check_wav(fp, in, false), c.reason);
    // Reading the hole in blocks would take far more than 4 reads, so the limit shows that the
    // walk skips it.
    EXPECT_LE(reads_made, 4u) << "the hole was read";
    if (c.reason == voxmill::WavReason::kResampled) {
      // The samples start behind the format chunk's header and body and the data chunk's header: 8
      // + 16 + 8 = 32 bytes.
      EXPECT_EQ(in.offset, tail_at + 32);
      // `count` is the number of samples after rate conversion: 96 x 960 / 800 = 115.2, rounded
      // down to 115.
      EXPECT_EQ(in.count, 96u * 960 / 800);
    }
  }
}

// One sound as every writer stores it. The stereo channels differ but sum to an even number,
// and each 16-bit sample carries a low byte below 128, so that every layout reduces to the same
// 8-bit samples: mono 8-bit m, stereo 8-bit m + d and m - d, 16-bit (u - 128) * 256 + low.
class Sound {
 public:
  static constexpr std::uint32_t kRate = 8000;
  static constexpr std::size_t kFrames = 4001;  // odd: the 8-bit mono data chunk gets a pad byte

  // Gives the sound as raw little-endian data, interleaved by frame. `bits` must be 8 or 16:
  // anything but 8 is written as 16-bit.
  Bytes samples(std::uint16_t channels, std::uint16_t bits) const {
    Bytes out;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i);
      // The two sines add up to at most 100, so m stays within 28 to 228. Together with d, which
      // lies between -20 and 20, no channel value can leave the range of a byte.
      const int m =
          static_cast<int>(std::lround(128 + 70 * std::sin(t * 0.05) + 30 * std::sin(t * 0.31)));
      const int d = static_cast<int>(i * 7 % 41) - 20;
      // The channels add up to 2m, so their mean is m without rounding: m = 130 and d = 5 give 135
      // and 125, and the mean is 130 again.
      const int u[2] = {channels == 1 ? m : m + d, m - d};
      for (int ch = 0; ch < channels; ++ch) {
        if (bits == 8) {
          out.push_back(static_cast<std::uint8_t>(u[ch]));
        } else {
          // The low byte goes first. Kept below 128, it cannot carry into the high byte when the
          // reduction adds 128 for rounding, so the reduced sample is exactly u.
          out.push_back(static_cast<std::uint8_t>((i * 73 + ch * 29) % 128));
          // 8-bit samples are centred on 128 and 16-bit ones on 0. For u = 100 the high byte is
          // -28, stored as 0xE4.
          out.push_back(static_cast<std::uint8_t>(u[ch] - 128));
        }
      }
    }
    return out;
  }
};

// Python's wave module, as a script would use it: argv raw, out, channels, sample width.
constexpr const char* kPythonWave =
    "import sys, wave\n"
    "raw, out, channels, width = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
    "with wave.open(out, 'wb') as w:\n"
    "    w.setnchannels(channels)\n"
    "    w.setsampwidth(width)\n"
    "    w.setframerate(8000)\n"
    "    w.writeframes(open(raw, 'rb').read())\n";

// Each writer stores the same sound in its own arrangement of chunks and header fields, and each
// file must lead to the same bytes in the voice file. The external programs have to be installed
// at the paths given here, since a command that does not succeed ends the test.
TEST(WavFromOtherWriters, OneSoundGivesOneVoiceFileWhoeverWroteIt) {
  const Sound sound;
  using Command = std::vector<std::string>;
  // The raw samples in {raw}; a writer makes {wav}, some through an intermediate {tmp}.
  const auto sox = [](std::uint16_t ch, std::uint16_t bits, const char* out) {
    // -D turns dither off. Random changes to the samples could alter the reduced values and with
    // them the voice file.
    return Command{"/usr/bin/sox", "-D",
                   "-t",           "raw",
                   "-r",           "8000",
                   "-e",           bits == 8 ? "unsigned" : "signed",
                   "-b",           std::to_string(bits),
                   "-c",           std::to_string(ch),
                   "{raw}",        out};
  };
  const auto ffmpeg = [](std::uint16_t ch, std::uint16_t bits) {
    const bool b8 = bits == 8;
    // -nostdin keeps ffmpeg from reading the terminal or the test's input, and -v error leaves
    // only real failures in the error text that the assertion shows.
    return Command{"/usr/bin/ffmpeg",
                   "-nostdin",
                   "-v",
                   "error",
                   "-y",
                   "-f",
                   b8 ? "u8" : "s16le",
                   "-ar",
                   "8000",
                   "-ac",
                   std::to_string(ch),
                   "-i",
                   "{raw}",
                   "-c:a",
                   b8 ? "pcm_u8" : "pcm_s16le",
                   "{wav}"};
  };
  const auto python = [](std::uint16_t ch, std::uint16_t bits) {
    return Command{"/usr/bin/python3",      "-c", kPythonWave, "{raw}", "{wav}", std::to_string(ch),
                   std::to_string(bits / 8)};
  };
  const auto sndfile = [](std::uint16_t bits) {
    // This writer gets no raw samples: it converts the {tmp} file that a sox command has to make
    // first, so its rows list two commands in that order.
    return Command{"/usr/bin/sndfile-convert", bits == 8 ? "-pcmu8" : "-pcm16", "{tmp}", "{wav}"};
  };
  const auto design = [&](std::uint16_t ch, std::uint16_t bits) {
    // In this layout byte_p_spl holds the bytes of one channel's sample, so 16-bit stereo has 2
    // here, where the standard block built by `fmt` has 4.
    return wav_file(Layout{1, ch, Sound::kRate, static_cast<std::uint16_t>(bits / 8), bits},
                    sound.samples(ch, bits));
  };
  // The standard format block: byte_p_spl holds the size of a whole frame.
  const auto fmt = [](std::uint16_t ch, std::uint16_t bits, std::uint16_t format = 1) {
    return fmt_block(
        Layout{format, ch, Sound::kRate, static_cast<std::uint16_t>(ch * bits / 8), bits});
  };
  const Bytes info = concat({text("INFOISFT"), {14, 0, 0, 0}, text("Lavf59.27.100\0")});

  // A row either lists commands or supplies `build`. The loop below calls `build` when `commands`
  // is empty, so a row with neither would call an empty std::function, which throws.
  struct Writer {
    const char* name;
    std::uint16_t channels;
    std::uint16_t bits;
    std::vector<Command> commands;
    std::function<Bytes()> build;  // without commands: the file, built here
    // sndfile-convert picks the output format by the file's extension; .wavex makes it write the
    // extensible header.
    const char* extension = ".wav";
  };
  const Writer writers[] = {
      // The first row is the reference: the layout read the same before the chunks were read.
      {"the fixed layout, 8-bit mono", 1, 8, {}, [&] { return design(1, 8); }},
      {"the fixed layout, 8-bit stereo per channel", 2, 8, {}, [&] { return design(2, 8); }},
      {"the fixed layout, 16-bit mono", 1, 16, {}, [&] { return design(1, 16); }},
      {"the fixed layout, 16-bit stereo per channel", 2, 16, {}, [&] { return design(2, 16); }},
      {"sox, 8-bit mono", 1, 8, {sox(1, 8, "{wav}")}, {}},
      {"sox, 8-bit stereo", 2, 8, {sox(2, 8, "{wav}")}, {}},
      {"sox, 16-bit mono", 1, 16, {sox(1, 16, "{wav}")}, {}},
      {"sox, 16-bit stereo", 2, 16, {sox(2, 16, "{wav}")}, {}},
      {"Python wave, 8-bit stereo", 2, 8, {python(2, 8)}, {}},
      {"Python wave, 16-bit stereo", 2, 16, {python(2, 16)}, {}},
      {"sndfile-convert, 8-bit mono", 1, 8, {sox(1, 8, "{tmp}"), sndfile(8)}, {}},
      {"sndfile-convert, 16-bit stereo", 2, 16, {sox(2, 16, "{tmp}"), sndfile(16)}, {}},
      {"sndfile-convert, 8-bit stereo extensible",
       2,
       8,
       {sox(2, 8, "{tmp}"), sndfile(8)},
       {},
       ".wavex"},
      {"sndfile-convert, 16-bit stereo extensible",
       2,
       16,
       {sox(2, 16, "{tmp}"), sndfile(16)},
       {},
       ".wavex"},
      {"ffmpeg, 8-bit stereo", 2, 8, {ffmpeg(2, 8)}, {}},
      {"ffmpeg, 16-bit stereo", 2, 16, {ffmpeg(2, 16)}, {}},
      {"LIST before data",
       2,
       16,
       {},
       [&] {
         // A reader that took the samples from offset 44 would encode the LIST chunk's text as
         // sound here.
         return riff_file({{"fmt ", fmt(2, 16)}, {"LIST", info}, {"data", sound.samples(2, 16)}});
       }},
      {"chunks after data",
       2,
       8,
       {},
       [&] {
         // The fact chunk holds the frame count, A1 0F, which is 4001. Neither it nor LIST may be
         // encoded after the samples.
         return riff_file({{"fmt ", fmt(2, 8)},
                           {"data", sound.samples(2, 8)},
                           {"fact", {0xA1, 0x0F, 0, 0}},
                           {"LIST", info}});
       }},
      {"an 18-byte format block",
       1,
       16,
       {},
       [&] {
         // Two zero bytes extend the block to 18, the form with an extension length of 0, which
         // moves the samples two bytes beyond the fixed offset.
         return riff_file({{"fmt ", concat({fmt(1, 16), {0, 0}})}, {"data", sound.samples(1, 16)}});
       }},
      {"extensible PCM",
       2,
       16,
       {},
       [&] {
         return riff_file({{"fmt ", fmt(2, 16, 0xFFFE)},
                           {"fact", {0xA1, 0x0F, 0, 0}},
                           {"data", sound.samples(2, 16)}});
       }},
      {"an odd-sized chunk with its pad byte, an odd-sized data chunk",
       1,
       8,
       {},
       [&] {
         // The name is followed by 5 bytes and a pad byte. Without skipping the pad byte the walk
         // would look for the next chunk one byte too early.
         return riff_file({{"fmt ", fmt(1, 8)},
                           {"note", text("hello")},
                           {"data", sound.samples(1, 8)},
                           {"LIST", info}});
       }},
      {"data_length 0",
       2,
       16,
       {},
       [&] {
         // The length field says 0 although the samples follow, as in a file whose header was not
         // completed. The result must still be the whole sound.
         return riff_file({{"fmt ", fmt(2, 16)}, {"data", sound.samples(2, 16), 0}});
       }},
      {"data_length past the end",
       2,
       8,
       {},
       [&] {
         // The declared length is far beyond the 8002 bytes present, so the samples have to end
         // where the file ends.
         return riff_file({{"fmt ", fmt(2, 8)}, {"data", sound.samples(2, 8), 0x7FFFFFFF}});
       }},
      {"a chunk before the format block",
       1,
       8,
       {},
       [&] {
         // The JUNK chunk puts zeros where the fixed header has its fields, so the file can only
         // be understood by finding the format block behind it.
         return riff_file(
             {{"JUNK", Bytes(28, 0)}, {"fmt ", fmt(1, 8)}, {"data", sound.samples(1, 8)}});
       }},
  };

  testsupport::TempDir dir;
  const std::string banner = "\nVOXMILL v0.00c, May 27 1997\n";
  // 4001 x 960 / 800 is 4801.2, rounded down.
  const std::string resampling = "\nResampling from 8000 Hz to 9600 Hz (4001 Bytes to 4801 Bytes)";
  Bytes reference;
  int n = 0;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // A number for each row keeps its files apart in the shared directory.
    const std::string id = std::to_string(n++);
    const std::string raw = dir.file("raw" + id);
    const std::string tmp = dir.file("tmp" + id + ".aif");
    const std::string wav = dir.file("in" + id + w.extension);
    if (w.commands.empty()) {
      testsupport::write_file(wav, w.build());
    } else {
      testsupport::write_file(raw, sound.samples(w.channels, w.bits));
      // The command is taken by value, as the loop replaces the placeholders in it with this row's
      // paths.
      for (Command c : w.commands) {
        for (std::string& arg : c) {
          if (arg == "{raw}") arg = raw;
          if (arg == "{tmp}") arg = tmp;
          if (arg == "{wav}") arg = wav;
        }
        // run_program takes the program and its arguments separately, so the first word is taken
        // off the list.
        const std::string program = c.front();
        c.erase(c.begin());
        const testsupport::RunResult made = testsupport::run_program(program, c);
        ASSERT_EQ(made.status, 0) << program << ": " << made.err;
      }
    }
    testsupport::RunOptions options;
    // A WAVSAMPLERATE inherited from the caller's environment is removed, so that it cannot
    // influence the run.
    options.env_unset = {"WAVSAMPLERATE"};
    const testsupport::RunResult r =
        testsupport::run_program(VOXMILL_BIN, {wav, dir.file("out" + id), "2"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Only the start is compared, because the rest of the output contains paths that differ from
    // row to row.
    EXPECT_EQ(r.out.substr(0, banner.size() + resampling.size()), banner + resampling);
    const Bytes voice = testsupport::read_file(dir.file("OUT" + id + ".ZVD"));
    // The output name is written in capitals by the program. The size is 16 bytes of header and
    // 4801 x 3 / 8 = 1800 bytes of codes.
    EXPECT_EQ(voice.size(), 16 + 4801 * 3 / 8);
    // The first row's file becomes the reference, so that row is compared with itself and the
    // order of `writers` matters.
    if (reference.empty()) reference = voice;
    EXPECT_TRUE(voice == reference) << "a voice file other than the reference's";
  }
}

// ---- The loader in the built program: header fields across their whole range, files of every
// size up to a header ----

using testsupport::RunResult;
using testsupport::WavLayout;

// The 16-byte header and the codes of comp + 1 bits each, counting whole bytes only: 115 samples
// of 3 bits are 345 bits, so 43 bytes and 59 in all.
std::uint64_t encoded_size(std::uint64_t samples, int comp) {
  return 16 + samples * static_cast<std::uint64_t>(comp + 1) / 8;
}

// The same file through the built program, --info and the conversion alike: at once, where a
// read per chunk header takes minutes.
TEST(WavLoaderProgram, AHoleOfEmptyChunksIsWalkedAtOnce) {
  testsupport::TempDir dir;
  const std::string taken = dir.file("taken.wav");
  const std::string refused = dir.file("refused.wav");
  write_holes_file(taken, Layout{1, 1, 8000, 1, 8});
  write_holes_file(refused, Layout{1, 3, 8000, 1, 8});
  // 96 mono frames of one byte at 8000 Hz last 96 / 8000 = 0.012 seconds.
  const std::string size_line = "frames: 96\nseconds: 0.012000\n";
  const RunResult info_taken = testprogram::run({"--info", taken});
  EXPECT_EQ(info_taken.status, 0);
  EXPECT_EQ(info_taken.out, "format: wav\nrate: 8000\nchannels: 1\nbits: 8\n" + size_line +
                                "converts: yes\nsamples: 115\n"
                                "message: Resampling from 8000 Hz to 9600 Hz (96 Bytes to 115 "
                                "Bytes)\n");
  // --info describes the refused file as well: with three channels the same 96 bytes are 32
  // frames, or 0.004 seconds, and the reason is given without the leading line break that the
  // conversion prints.
  const RunResult info_refused = testprogram::run({"--info", refused});
  EXPECT_EQ(info_refused.out,
            "format: wav\nrate: 8000\nchannels: 3\nbits: 8\nframes: 32\n"
            "seconds: 0.004000\nconverts: no\n"
            "message: WAV modus (3) not 1 (MONO) or 2 (STEREO)\n");
  const RunResult conv_taken = testprogram::run({taken, dir.file("out"), "2"});
  EXPECT_EQ(conv_taken.status, 0) << conv_taken.out;
  EXPECT_EQ(testprogram::file_size(dir.file("OUT.ZVD")), encoded_size(115, 2));
  const RunResult conv_refused = testprogram::run({refused, dir.file("out2"), "2"});
  EXPECT_EQ(conv_refused.status, 4);
  EXPECT_EQ(testprogram::messages(conv_refused), "\nWAV modus (3) not 1 (MONO) or 2 (STEREO)");
}

TEST(WavLoaderProgram, SampleRatesAcrossTheirRange) {
  struct Case {
    std::uint32_t fq;
    std::uint32_t samples;  // encoded samples; 0: nothing encoded
    const char* expected;   // messages after the banner, up to "\nConverting"
  };
  // The divisor is the rate in whole tens: 959 Hz counts as 95, and 1000 x 960 / 95 gives 10105.
  // The two highest rates have divisors so large that 960000 divided by them rounds down to 0.
  const Case cases[] = {
      // No divisor: refused.
      {0, 0, "\nWAV sample rate (0) below 10 Hz"},
      {1, 0, "\nWAV sample rate (1) below 10 Hz"},
      {9, 0, "\nWAV sample rate (9) below 10 Hz"},
      {10, 960000, "\nResampling from 10 Hz to 9600 Hz (1000 Bytes to 960000 Bytes)"},
      {959, 10105, "\nResampling from 959 Hz to 9600 Hz (1000 Bytes to 10105 Bytes)"},
      {9600, 1000, "\nResampling not meaningful."},
      {9699, 1000, "\nResampling not meaningful."},
      {9700, 989, "\nResampling from 9700 Hz to 9600 Hz (1000 Bytes to 989 Bytes)"},
      // The target size comes to 0: nothing to encode, and nothing said.
      {2147483648u, 0, ""},
      {4294967295u, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sample_fq " + std::to_string(c.fq));
    testsupport::TempDir dir;
    testsupport::write_file(
        dir.file("in.wav"),
        testsupport::wav_file(WavLayout{1, 1, c.fq, 1, 8}, testsupport::signal_bytes(1000)));
    const RunResult r = testprogram::run({dir.file("in.wav"), dir.file("out"), "2"});
    // A sample count of 0 marks the rows that must end with status 4 and without an output file.
    EXPECT_EQ(r.status, c.samples == 0 ? 4 : 0) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::string text = testprogram::messages(r);
    if (c.samples == 0) {
      EXPECT_EQ(text.find("\nConverting"), std::string::npos) << text;
      EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
      EXPECT_EQ(text, c.expected);
    } else {
      // What follows "\nConverting" names the files, so the comparison stops there.
      EXPECT_EQ(text.substr(0, text.find("\nConverting")), c.expected);
      EXPECT_EQ(testprogram::file_size(dir.file("OUT.ZVD")), encoded_size(c.samples, 2));
    }
  }
}

TEST(WavLoaderProgram, TargetSizesBeyondTheConverterAreRefused) {
  // 10 Hz multiplies the size by 960: 1118482 sample bytes would need 2^30 samples or more.
  testsupport::TempDir dir;
  testsupport::write_file(
      dir.file("in.wav"),
      testsupport::wav_file(WavLayout{1, 1, 10, 1, 8}, std::vector<std::uint8_t>(1118482, 128)));
  const RunResult r = testprogram::run({dir.file("in.wav"), dir.file("out"), "1"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(testprogram::messages(r),
            "\nResampling from 10 Hz to 9600 Hz would give too many Bytes (1073742720)");
  EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
}

// Works out the expected verdict for 5 x 5 x 4 = 100 headers from the rules themselves, so
// combinations that no hand-written case names are covered too.
TEST(WavLoaderProgram, EveryChannelAndSampleSizeCombination) {
  for (std::uint16_t modus = 0; modus <= 4; ++modus) {
    for (std::uint16_t bps = 0; bps <= 4; ++bps) {
      for (std::uint16_t bits : {0, 8, 16, 24}) {
        SCOPED_TRACE("modus " + std::to_string(modus) + ", byte_p_spl " + std::to_string(bps) +
                     ", bit_p_spl " + std::to_string(bits));
        testsupport::TempDir dir;
        // An odd number of bytes, so that the layouts with frames of 2 or 4 bytes have an
        // incomplete frame to drop.
        const std::uint32_t data_bytes = 1001;
        testsupport::write_file(
            dir.file("in.wav"),
            testsupport::wav_file(WavLayout{1, modus, 9600, bps, bits},
                                  testsupport::signal_bytes(data_bytes, modus * 7 + bps)));
        const RunResult r = testprogram::run({dir.file("in.wav"), dir.file("out"), "2"});
        const std::string text = testprogram::messages(r);
        // A stereo byte_p_spl that is the size of a whole frame holds two channels' samples.
        const bool frame_size = modus == 2 && ((bps == 2 && bits == 8) || (bps == 4 && bits == 16));
        // A frame size is split between the two channels; any other value already counts one
        // channel's bytes. Stereo with 2 bytes thus means 1 per channel if the file says 8 bits,
        // and 2 if it says 16.
        const std::uint16_t channel_bytes = frame_size ? bps / 2 : bps;
        std::string refusal;
        // The branches follow the loader's order of checks, so a header with several bad fields
        // expects only the first complaint. The text quotes the value from the file, not the bytes
        // per channel derived from it.
        if (modus != 1 && modus != 2) {
          refusal = "\nWAV modus (" + std::to_string(modus) + ") not 1 (MONO) or 2 (STEREO)";
        } else if (channel_bytes != 1 && channel_bytes != 2) {
          refusal =
              "\nWAV bytes per sample (" + std::to_string(bps) + ") not 1 (8-Bit) or 2 (16-Bit)";
        } else if (bits != 8 && bits != 16) {
          refusal = "\nWAV bits per sample (" + std::to_string(bits) + ") not 8 or 16";
        }
        if (!refusal.empty()) {
          EXPECT_EQ(r.status, 4) << r.out;
          EXPECT_EQ(text, refusal);
          EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
          // Leaving here also guards the division below: modus and channel_bytes can be 0 only in
          // rows that are refused.
          continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        // Both divisions round down. 16-bit stereo gives 1001 / 2 / 2 = 250 frames, and the voice
        // file then has 16 + 93 = 109 bytes.
        const std::uint32_t frames = data_bytes / modus / channel_bytes;
        EXPECT_EQ(text.substr(0, text.find("\nConverting")), "\nResampling not meaningful.");
        EXPECT_EQ(testprogram::file_size(dir.file("OUT.ZVD")), encoded_size(frames, 2));
      }
    }
  }
}

TEST(WavLoaderProgram, FilesOfEverySizeUpToAHeader) {
  const auto whole = testsupport::wav_file(WavLayout{}, testsupport::signal_bytes(100));
  // Each length cuts the same valid file short. Up to 43 bytes the header is incomplete and
  // reported as too small; at 44 it is complete but has no samples, which ends the run without a
  // message.
  for (std::size_t n = 0; n <= 44; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("in.wav"),
                            std::vector<std::uint8_t>(whole.begin(), whole.begin() + n));
    const RunResult r = testprogram::run({dir.file("in.wav"), dir.file("out"), "1"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(testprogram::messages(r), n < 44 ? "\nWAV file too small" : "");
    // The source must be the only file left, so a run that fails this early may leave neither an
    // output file nor a temporary one.
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"in.wav"});
  }
}

}  // namespace
