/*
 * Tests how a WAV file becomes the 8-bit mono samples at about 9600 Hz that the encoder takes,
 * with every byte from offset 44 on counted as sample data. Most tests build a file in memory,
 * pass it through load() and compare status, console text and samples as one Loaded. The fixture
 * at the end sends real files through resample(), and one of its tests holds that path against
 * load(). A refused layout or rate still gives status 0, so the exact message and the empty result
 * are what show the refusal; status 3 is for a source that cannot be read.
 */
#include "voxmill/wav.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/wavfile.hpp"
#include "voxmill/file_io.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using Layout = testsupport::WavLayout;
using testsupport::wav_file;

// Signed 16-bit samples as little-endian bytes.
Bytes s16(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) {
    // The conversion wraps modulo 65536, which yields the two's complement bits: -129 becomes
    // 0xFF7F and is stored as 7F FF.
    const auto u = static_cast<std::uint16_t>(v);
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

// Test data in which a shifted or lost block shows up. Within 256 bytes each value occurs once, as
// 37 is odd, and the i >> 8 term keeps the next 256 from being the same: byte 0 is 0, byte 256 is
// 1.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
  return b;
}

struct Loaded {
  int status;
  std::string out;
  Bytes vdata;
};

// Runs the in-memory loader on a whole file image. The capture has to exist before load_wav runs
// and be read before it goes out of scope, or the messages would be missed.
Loaded load(const Bytes& file) {
  console::Capture capture;
  Loaded r;
  r.status = voxmill::load_wav(file.data(), file.size(), r.vdata);
  r.out = capture.text();
  return r;
}

TEST(WavHeader, FieldsAreReadLittleEndianWhereTheyLie) {
  Bytes b(44);
  // Each byte holds its offset plus one, so an expected value names its own place: main_length at
  // offset 4 reads bytes 05 06 07 08, which is 0x08070605 in little-endian order.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  const voxmill::WAV_HD hd = voxmill::get_wav_header(b.data());
  EXPECT_EQ(hd.main_length, 0x08070605u);
  EXPECT_EQ(hd.sub_length, 0x14131211u);
  EXPECT_EQ(hd.format, 0x1615);
  EXPECT_EQ(hd.modus, 0x1817);
  EXPECT_EQ(hd.sample_fq, 0x1C1B1A19u);
  EXPECT_EQ(hd.byte_p_sec, 0x201F1E1Du);
  EXPECT_EQ(hd.byte_p_spl, 0x2221);
  EXPECT_EQ(hd.bit_p_spl, 0x2423);
  EXPECT_EQ(hd.data_length, 0x2C2B2A29u);
  // Starts as zeros while b holds none, so a byte that put_wav_header leaves out fails the
  // comparison. This also covers the tags, which have no expectation of their own above.
  Bytes back(44);
  voxmill::put_wav_header(hd, back.data());
  EXPECT_EQ(back, b);
}

TEST(WavLoader, RefusesHeadersInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    // The values stand in the order format, modus, sample rate, byte_p_spl, bit_p_spl.
    Layout layout;
    const char* message;
  };
  // Two cases break two rules at once. As the whole output is compared, they show that the first
  // failed check ends the load, and that modus and bits are both checked before format.
  const Case cases[] = {
      {"modus 3 and format 2: only modus",
       {2, 3, 8000, 1, 8},
       "\nWAV modus (3) not 1 (MONO) or 2 (STEREO)"},
      {"modus 0", {1, 0, 8000, 1, 8}, "\nWAV modus (0) not 1 (MONO) or 2 (STEREO)"},
      {"whole frame in byte_p_spl (16-bit stereo)",
       {1, 2, 8000, 4, 16},
       "\nWAV bytes per sample (4) not 1 (8-Bit) or 2 (16-Bit)"},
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
    // The 100 data bytes matter: the empty result must come from the refusal, not from a lack of
    // samples.
    const Loaded r = load(wav_file(c.layout, pattern(100)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.message);
    EXPECT_TRUE(r.vdata.empty());
  }
}

TEST(WavLoader, LooksAtNothingButTheFourFields) {
  // Mono 8-bit at 9600 Hz passes through unchanged, so the result can be compared with the pattern
  // directly.
  Bytes f = wav_file(Layout{1, 1, 9600, 1, 8}, pattern(50));
  std::memcpy(f.data(), "JUNK", 4);
  bytes::put_u32le(f.data() + 4, 7);
  std::memcpy(f.data() + 8, "AVI ", 4);
  std::memcpy(f.data() + 12, "LIST", 4);
  bytes::put_u32le(f.data() + 16, 40);
  bytes::put_u32le(f.data() + 28, 1);
  std::memcpy(f.data() + 36, "fact", 4);
  // A false data length must have no effect: the sample count follows from the size of the file,
  // here 94 - 44 = 50.
  bytes::put_u32le(f.data() + 40, 0xFFFFFFFF);
  const Loaded r = load(f);
  EXPECT_EQ(r.out, "\nResampling not meaningful.");
  EXPECT_EQ(r.vdata, pattern(50));
}

TEST(WavLoader, ReducesEveryLayoutToOneSamplePerFrame) {
  struct Case {
    const char* name;
    Layout layout;
    Bytes data;
    Bytes expected;
  };
  // All cases use 9600 Hz, so only the reduction changes the data. The sample width follows
  // byte_p_spl, even where the bits field disagrees. For 16-bit samples the cap matters from 32640
  // on: 32640 + 32896 is 65536, which shifts to 256 and is cut to 255, while 32639 gives 255 by
  // itself.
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
      {"a stereo 8-bit frame size in byte_p_spl reads two 16-bit channels",
       {1, 2, 9600, 2, 8},
       s16({32767, 32767}),
       {255}},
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
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  const struct {
    Layout layout;
    // Bytes of a whole frame, channels times byte_p_spl; 16-bit stereo has 4, although its
    // byte_p_spl is 2.
    std::size_t frame_bytes;
  } cases[] = {{{1, 2, 9600, 1, 8}, 2}, {{1, 1, 9600, 2, 16}, 2}, {{1, 2, 9600, 2, 16}, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout.modus << " channels of " << c.layout.byte_p_spl);
    // The one byte too many is less than a frame in each layout and must not produce a sample.
    Bytes data(frames * c.frame_bytes + 1);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Bytes expected;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* p = data.data() + f * c.frame_bytes;
      if (c.layout.byte_p_spl == 1) {
        expected.push_back(static_cast<std::uint8_t>((p[0] + p[1]) / 2));
        continue;
      }
      long sum = 0;
      for (int ch = 0; ch < c.layout.modus; ++ch) {
        // The two bytes are joined as an int first; the cast to 16 bits then restores the sign, so
        // FF FF becomes -1 and not 65535.
        sum += static_cast<std::int16_t>(p[2 * ch] | p[2 * ch + 1] << 8);
      }
      // Integer division would round towards zero: a sum of -257 over two channels would give
      // -128, where the loader must give -129.
      const long mean = static_cast<long>(std::floor(static_cast<double>(sum) / c.layout.modus));
      // The smallest mean, -32768, still leaves 128 here, so the division never sees a negative
      // number and equals a shift by 8.
      expected.push_back(static_cast<std::uint8_t>(std::min(255L, (mean + 32768 + 128) / 256)));
    }
    const Loaded r = load(wav_file(c.layout, data));
    EXPECT_EQ(r.vdata, expected);
  }
}

TEST(WavLoader, ConvertsTheRateWithTheRateInWholeTens) {
  struct Case {
    const char* name;
    Layout layout;
    // Size of the sample data in bytes, not frames: 8820 bytes of 16-bit stereo are 2205 frames,
    // and it is frames that the message reports as Bytes.
    std::uint32_t bytes;
    const char* message;  // null: "\nResampling not meaningful."
    std::uint32_t samples;
  };
  // Rates from 9600 to 9699 are left alone. Otherwise the new count is frames x 960 / (rate / 10),
  // with both divisions rounded down. At 11025 Hz the divisor is 1102, so 11025 samples become
  // 10584000 / 1102 = 9604, where the exact rate would give 9600.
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
    EXPECT_EQ(r.out, c.message ? c.message : "\nResampling not meaningful.");
    EXPECT_EQ(r.vdata.size(), c.samples);
  }
}

TEST(WavLoader, EndsQuietlyOrWithAMessageWhenNothingIsLeftToEncode) {
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  Bytes header_only = wav_file(Layout{1, 2, 8000, 2, 16}, {});
  // The cases fix the order of the exits: size first, then the header, then the search for
  // samples, so a bare header with a bad modus still gets its message. Less than a frame is silent
  // at 8000 Hz but not at 9600 Hz, where the message comes anyway. At 4000000000 Hz, 100 x 960 /
  // 400000000 rounds down to 0. Below 10 Hz the rate in whole tens would be 0 and could not serve
  // as a divisor.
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.message);
    EXPECT_TRUE(r.vdata.empty());
  }
}

// The loader on real files: the paths that concern reading the source.
class WavFileLoader : public testing::Test {
 protected:
  // Counterpart of load() for a file on disk. The open is expected to succeed even for sources
  // that are refused later, so the refusal comes from voxmill::resample, which must also have
  // closed the source by the time it returns, whatever the outcome.
  Loaded resample(const std::string& path) {
    voxmill::InputFile fp;
    EXPECT_TRUE(fp.open(path)) << path;
    console::Capture capture;
    Loaded r;
    r.status = voxmill::resample(r.vdata, fp);
    r.out = capture.text();
    EXPECT_FALSE(fp.is_open()) << "the source stays open";
    return r;
  }
  testsupport::TempDir dir_;
};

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and some files are shorter than the one before, so write_file has
    // to replace the old content completely; left-over bytes would count as samples.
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
  // Nothing ever writes to this pipe, so an open for reading that waits for a writer would hang
  // the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file of 4 GiB: its sizes would not fit the 32-bit counts.
  const std::string huge = dir_.file("huge.wav");
  // The header is valid, so the refusal can't be put down to the layout.
  testsupport::write_file(huge, wav_file(Layout{1, 1, 8000, 1, 8}, {}));
  ASSERT_EQ(::truncate(huge.c_str(), 0x100000000LL), 0);
  const std::string cases[] = {dir_.path(), fifo, "/dev/null", huge};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const Loaded r = resample(path);
    // Unlike a bad header, an unreadable source is a failure in the status too.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "\nCan't read \"" + path + "\".");
    EXPECT_TRUE(r.vdata.empty());
  }
}

TEST_F(WavFileLoader, TakesEveryByteBehindTheHeaderAsSamples) {
  // A longer format block and a trailing chunk: all of it from offset 44 on is sample data.
  Bytes f = wav_file(Layout{1, 1, 9600, 1, 8}, pattern(20));
  // A format block of 18 bytes would move the samples in a parsed file; here the start stays at
  // 44.
  bytes::put_u32le(f.data() + 16, 18);
  const Bytes tail = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 1, 2, 3, 4};
  f.insert(f.end(), tail.begin(), tail.end());
  const std::string path = dir_.file("in.wav");
  testsupport::write_file(path, f);
  const Loaded r = resample(path);
  // The 20 samples and the 12 bytes of the trailing chunk, tag and length included, make 32
  // samples.
  EXPECT_EQ(r.vdata, Bytes(f.begin() + 44, f.end()));
}

}  // namespace
