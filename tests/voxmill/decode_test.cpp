#include "decode.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "failing_calls.hpp"
#include "input_file.hpp"
#include "memory_file.hpp"
#include "output_file.hpp"
#include "process.hpp"
#include "program.hpp"
#include "reduce.hpp"
#include "reference.hpp"
#include "tempdir.hpp"
#include "wav_loader.hpp"
#include "wavfile.hpp"
#include "zvd.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes voice_file(std::uint16_t comp, const Bytes& codes, const char* id = "ZyXEL") {
  ZVD hd = zvd;
  std::memcpy(hd.id, id, 5);
  hd.comp = comp;
  Bytes b(kZvdHeaderSize);
  put_zvd_header(hd, b.data());
  b.insert(b.end(), codes.begin(), codes.end());
  return b;
}

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& s : b) s = static_cast<std::uint8_t>(rng());
  return b;
}

// The samples that to_wav gives for `codes`, one code at a time.
Bytes decode_one_by_one(std::uint8_t comp, const Bytes& codes) {
  reset_codec();
  reset_reference();
  start_codec(comp);
  for (auto c : codes) to_wav(c);
  Bytes out(wav_data.begin(), wav_data.begin() + wav_pointer);
  reset_codec();
  reset_reference();
  return out;
}

// The decoder on the voice file `file` in memory, writing into a file in memory whose bytes
// land in `wav`: what the program runs on a file, without the disk.
int decode_memory(const Bytes& file, std::uint32_t freq, Bytes& wav) {
  InputFile src;
  src.adopt(testsupport::memory_source(file), "in.zvd");
  testsupport::MemoryFile into;
  int status = 0;
  {
    OutputFile out(into.fd());
    std::string fn = "out";
    status = zvd2wav(fn, src, freq, out);
  }
  wav = into.bytes();
  return status;
}

// The samples the decoder writes at 9600 Hz for the code bytes `data`.
Bytes decode_bytes(std::uint8_t comp, const Bytes& data) {
  reset_codec();
  Bytes wav;
  console::Capture cap;
  EXPECT_EQ(decode_memory(voice_file(comp, data, "ZyXEL"), 9600, wav), 0);
  reset_codec();
  if (wav.size() < kWavHeaderSize) return {};
  return Bytes(wav.begin() + kWavHeaderSize, wav.end());
}

struct WavFile {
  WAV_HD hd;
  Bytes samples;
  std::size_t size;
};

WavFile parse_wav(const Bytes& b) {
  WavFile w{};
  EXPECT_GE(b.size(), kWavHeaderSize);
  if (b.size() < kWavHeaderSize) return w;
  w.hd = get_wav_header(b.data());
  w.samples.assign(b.begin() + kWavHeaderSize, b.end());
  w.size = b.size();
  return w;
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override {
    testcalls::output_countdown = 0;
    testcalls::read_countdown = 0;
    reset_all();
  }
  static void reset_all() {
    reset_codec();
    reset_zvd();
    reset_wav();
  }
  // Runs zvd2wav on `file` written to disk, destination `dst` in the temporary directory.
  int decode_file(const Bytes& file, const std::string& dst, std::uint32_t freq,
                  std::string& printed) {
    testsupport::write_file(dir.file("in.zvd"), file);
    InputFile fp;
    EXPECT_TRUE(fp.open(dir.file("in.zvd")));
    std::string fn = dir.file(dst);
    console::Capture cap;
    OutputFile out;
    const int status = zvd2wav(fn, fp, freq, out);
    printed = cap.text();
    return status;
  }
  std::string out_wav() const { return dir.file("OUT.WAV"); }
  testsupport::TempDir dir;
};

TEST_F(DecodeTest, CodesAreCutInStreamOrder) {
  const struct {
    std::uint8_t comp;
    Bytes bytes;
    Bytes codes;
  } cases[] = {
      {1, {0x1B}, {0, 1, 2, 3}},
      {2, {0x05, 0x39, 0x77}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {2, {0x6D, 0xB6, 0xDB, 0x05, 0x39, 0x77}, {3, 3, 3, 3, 3, 3, 3, 3, 0, 1, 2, 3, 4, 5, 6, 7}},
      // A last group of one or two bytes gives the codes whose bits are all there.
      {2, {0x05}, {0, 1}},
      {2, {0x05, 0x39}, {0, 1, 2, 3, 4}},
      {2, {0x05, 0x39, 0x77, 0xFF}, {0, 1, 2, 3, 4, 5, 6, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "comp " << int{c.comp} << ", " << c.bytes.size() << " bytes");
    EXPECT_EQ(code_count(c.comp, static_cast<std::uint32_t>(c.bytes.size())), c.codes.size());
    EXPECT_EQ(decode_bytes(c.comp, c.bytes), decode_one_by_one(c.comp, c.codes));
  }
}

TEST_F(DecodeTest, CodeCountFollowsTheSize) {
  const struct {
    std::uint8_t comp;
    std::uint32_t size;
    std::uint64_t count;
  } cases[] = {{1, 0, 0},
               {1, 1000, 4000},
               {2, 3000, 8000},
               {2, 3001, 8002},
               {2, 3002, 8005},
               {1, UINT32_MAX, 4ull * UINT32_MAX},
               {2, UINT32_MAX, 8ull * (UINT32_MAX / 3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "comp " << int{c.comp} << " size " << c.size);
    EXPECT_EQ(code_count(c.comp, c.size), c.count);
  }
}

// Long data crosses the decoder's internal blocks; a 3-bit block boundary must not shift the
// groups.
TEST_F(DecodeTest, LongDataDecodesLikeOneCodeAtATime) {
  const Bytes data = noise(20000, 11);
  Bytes codes2;
  for (auto b : data) {
    for (int s = 6; s >= 0; s -= 2) codes2.push_back(static_cast<std::uint8_t>((b >> s) & 3));
  }
  EXPECT_EQ(decode_bytes(1, data), decode_one_by_one(1, codes2));
  Bytes codes3;
  for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
    const std::uint32_t w = (std::uint32_t{data[i]} << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 21; s >= 0; s -= 3) codes3.push_back(static_cast<std::uint8_t>((w >> s) & 7));
  }
  codes3.push_back(static_cast<std::uint8_t>(data[19998] >> 5));  // 20000 = 3 × 6666 + 2
  codes3.push_back(static_cast<std::uint8_t>((data[19998] >> 2) & 7));
  codes3.push_back(static_cast<std::uint8_t>(((data[19998] & 3) << 1) | (data[19999] >> 7)));
  codes3.push_back(static_cast<std::uint8_t>((data[19999] >> 4) & 7));
  codes3.push_back(static_cast<std::uint8_t>((data[19999] >> 1) & 7));
  EXPECT_EQ(decode_bytes(2, data), decode_one_by_one(2, codes3));
}

// A voice file of many chunks goes through the engine: the samples are still the plain
// decoder's, converted as a whole.
TEST_F(DecodeTest, LongFileThroughTheEngineIsThePlainResult) {
  for (std::uint32_t freq : {9600u, 44100u, 8000u}) {
    SCOPED_TRACE(freq);
    const Bytes data = noise((std::size_t{2} << 20) + 8, freq);  // a last group of one byte
    Bytes codes;
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
      const std::uint32_t w = (std::uint32_t{data[i]} << 16) | (data[i + 1] << 8) | data[i + 2];
      for (int sh = 21; sh >= 0; sh -= 3) codes.push_back(static_cast<std::uint8_t>((w >> sh) & 7));
    }
    codes.push_back(static_cast<std::uint8_t>(data[data.size() - 1] >> 5));
    codes.push_back(static_cast<std::uint8_t>((data[data.size() - 1] >> 2) & 7));
    const Bytes decoded = decode_one_by_one(2, codes);
    Bytes expected = decoded;
    if (freq != 9600) {
      expected.resize(decoded.size() * std::uint64_t{freq} / 9600);
      plain_bresenham(expected.data(), static_cast<std::uint32_t>(expected.size()), decoded.data(),
                      static_cast<std::uint32_t>(decoded.size()));
    }
    reset_all();
    Bytes wav;
    console::Capture cap;
    ASSERT_EQ(decode_memory(voice_file(2, data, "ZyXEL"), freq, wav), 0);
    ASSERT_EQ(wav.size(), kWavHeaderSize + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wav.begin() + kWavHeaderSize));
  }
}

struct FileCase {
  const char* name;
  std::uint16_t comp;
  std::size_t code_bytes;
  std::uint32_t freq;
  std::uint32_t samples;   // in the WAV file
  std::string resampling;  // the resampling line, or empty
};

TEST_F(DecodeTest, WavFileHasTheRateAndBothLengths) {
  const FileCase cases[] = {
      {"2-bit, 1000 bytes", 1, 1000, 9600, 4000, ""},
      {"3-bit, 3000 bytes", 2, 3000, 9600, 8000, ""},
      {"3-bit, 3001 bytes", 2, 3001, 9600, 8002, ""},
      {"header only, 2-bit", 1, 0, 9600, 0, ""},
      {"header only, 3-bit", 2, 0, 9600, 0, ""},
      {"header only at 44100 Hz", 2, 0, 44100, 0, ""},
      {"9600 samples to 4800 Hz", 1, 2400, 4800, 4800,
       "\nResampling from 9600 Hz to 4800 Hz (9600 Bytes to 4800 Bytes)"},
      {"200000 samples to 44100 Hz", 1, 50000, 44100, 918750,
       "\nResampling from 9600 Hz to 44100 Hz (200000 Bytes to 918750 Bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    std::string printed;
    EXPECT_EQ(decode_file(voice_file(c.comp, noise(c.code_bytes, 1)), "out", c.freq, printed), 0);
    EXPECT_EQ(printed, " to " + out_wav() + c.resampling);
    const WavFile w = parse_wav(testsupport::read_file(out_wav()));
    EXPECT_EQ(w.size, 44u + c.samples);
    EXPECT_EQ(w.hd.main_length, 36u + c.samples);
    EXPECT_EQ(w.hd.data_length, c.samples);
    EXPECT_EQ(w.hd.sample_fq, c.freq);
    EXPECT_EQ(w.hd.byte_p_sec, c.freq);
    EXPECT_EQ(w.hd.modus, 1);
    EXPECT_EQ(w.hd.format, 1);
    EXPECT_EQ(w.hd.byte_p_spl, 1);
    EXPECT_EQ(w.hd.bit_p_spl, 8);
    EXPECT_EQ(w.hd.sub_length, 16u);
    EXPECT_EQ(std::memcmp(w.hd.main_chunk, "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(w.hd.chunk_type, "WAVE", 4), 0);
    EXPECT_EQ(std::memcmp(w.hd.sub_chunk, "fmt ", 4), 0);
    EXPECT_EQ(std::memcmp(w.hd.data_chunk, "data", 4), 0);
  }
}

TEST_F(DecodeTest, SamplesAreTheDecodedCodes) {
  const Bytes data = noise(999, 4);
  std::string printed;
  ASSERT_EQ(decode_file(voice_file(2, data), "out", 9600, printed), 0);
  EXPECT_EQ(parse_wav(testsupport::read_file(out_wav())).samples, decode_bytes(2, data));
  // The identification is not examined.
  reset_all();
  ASSERT_EQ(decode_file(voice_file(2, data, "abcde"), "out", 9600, printed), 0);
  EXPECT_EQ(parse_wav(testsupport::read_file(out_wav())).samples, decode_bytes(2, data));
}

TEST_F(DecodeTest, DestinationNameGetsTheWavExtension) {
  for (const char* dst : {"out", "out.zvd", "OUT.tmp"}) {
    SCOPED_TRACE(dst);
    reset_all();
    ::unlink(out_wav().c_str());
    std::string printed;
    EXPECT_EQ(decode_file(voice_file(1, {0x1B}), dst, 9600, printed), 0);
    EXPECT_EQ(printed, " to " + out_wav());
    EXPECT_TRUE(testsupport::file_exists(out_wav()));
  }
}

TEST_F(DecodeTest, RefusalsCreateNoFile) {
  const struct {
    const char* name;
    Bytes file;
    std::uint32_t freq;
    int status;
    std::string printed;  // "@" stands for " to " and the destination
  } cases[] = {
      {"comp 0", voice_file(0, {1, 2, 3}), 9600, 4,
       " to NOTHING, because Compression 0 is NOT supported"},
      {"comp 3", voice_file(3, {1, 2, 3}), 9600, 4,
       " to NOTHING, because Compression 3 is NOT supported"},
      {"comp 257", voice_file(257, {1, 2, 3}), 9600, 4,
       " to NOTHING, because Compression 257 is NOT supported"},
      {"empty file",
       {},
       9600,
       4,
       " to NOTHING, because the file is too short for a voice file header"},
      {"15 bytes",
       [] {
         Bytes b = voice_file(2, {});
         b.pop_back();
         return b;
       }(),
       9600, 4, " to NOTHING, because the file is too short for a voice file header"},
      {"rate 0", voice_file(2, {1, 2, 3}), 0, 1, "@\nOutput rate 0 Hz not usable for 8 samples"},
      {"rate 0, no samples", voice_file(2, {}), 0, 1,
       "@\nOutput rate 0 Hz not usable for 0 samples"},
      {"resampled to nothing", voice_file(2, {1}), 4000, 1,
       "@\nOutput rate 4000 Hz not usable for 2 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    std::string printed;
    EXPECT_EQ(decode_file(c.file, "out", c.freq, printed), c.status);
    std::string expected = c.printed;
    if (expected[0] == '@') expected = " to " + out_wav() + expected.substr(1);
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(testsupport::file_exists(out_wav()));
  }
}

// Files big enough to reach the limits would take gigabytes; the limits are shown on the count.
// At 9600 Hz the WAV length fields decide (main_length is 36 + n); at another rate the decoded
// samples must also be held (32-bit count).
TEST_F(DecodeTest, CountsUpToWhatTheLengthFieldsHold) {
  const struct {
    std::uint64_t n;
    std::uint32_t freq;
    bool fits;            // count_fits
    std::int64_t output;  // the output count, or -1 when output_count refuses
  } cases[] = {
      {(1u << 30) + 4, 9600, true, (1u << 30) + 4},
      {kMaxWavSamples, 9600, true, kMaxWavSamples},
      {kMaxWavSamples + 1, 9600, false, -1},
      {kMaxDecodedSamples, 4800, true, UINT32_MAX / 2},
      {kMaxDecodedSamples + 1, 4800, false, -1},
      {kMaxDecodedSamples, 1, true, 447392},
      {kMaxWavSamples, 9601, true, -1},  // one sample in 9600 more: past the fields
      {std::uint64_t{1} << 31, 19200, true, -1},
      {(std::uint64_t{1} << 31) - 19, 19200, true, kMaxWavSamples - 1},
      {code_count(1, UINT32_MAX), UINT32_MAX, false, -1},
      {200000, 44100, true, 918750},  // 8,820,000,000 / 9600 without overflow
      {3, 3200, true, 1},
      {2, 4000, true, -1},  // resampled to nothing
      {0, 4000, true, 0},
      {8, 0, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " samples at " << c.freq << " Hz");
    EXPECT_EQ(count_fits(c.n, c.freq), c.fits);
    std::uint32_t dst = 12345;
    console::Capture cap;
    EXPECT_EQ(output_count(c.n, c.freq, dst), c.output >= 0);
    if (c.output >= 0) {
      EXPECT_EQ(dst, static_cast<std::uint64_t>(c.output));
      EXPECT_EQ(cap.text(), "");
    } else {
      EXPECT_EQ(cap.text(), "\nOutput rate " + std::to_string(c.freq) + " Hz not usable for " +
                                std::to_string(c.n) + " samples");
    }
  }
}

// What the size alone refuses is refused without the codes: the voice files here are sparse,
// their codes never written, and nothing is created. The count is named where no rate could help,
// the rate where it is the reason.
TEST_F(DecodeTest, SizesRefusedWithoutTheCodes) {
  const struct {
    std::uint16_t comp;
    std::uint32_t size;
    std::uint32_t freq;
    int status;
    std::string printed;  // "@" stands for " to " and the destination
  } cases[] = {
      {1, (1u << 30) - 9, 9600, 4, " to NOTHING, because 4294967260 samples are too many"},
      {2, UINT32_MAX - 16, 9600, 4, " to NOTHING, because 11453246077 samples are too many"},
      {1, 1u << 30, 4800, 4, " to NOTHING, because 4294967296 samples are too many"},
      {1, (1u << 30) - 9, 9601, 1, "@\nOutput rate 9601 Hz not usable for 4294967260 samples"},
      {1, 1u << 29, 19200, 1, "@\nOutput rate 19200 Hz not usable for 2147483648 samples"},
      {2, 1u << 20, 0, 1, "@\nOutput rate 0 Hz not usable for 2796202 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    reset_all();
    testsupport::write_file(dir.file("in.zvd"), voice_file(c.comp, {}));
    ASSERT_EQ(::truncate(dir.file("in.zvd").c_str(), off_t{16} + c.size), 0);
    InputFile fp;
    ASSERT_TRUE(fp.open(dir.file("in.zvd")));
    std::string fn = dir.file("out");
    console::Capture cap;
    OutputFile out;
    EXPECT_EQ(zvd2wav(fn, fp, c.freq, out), c.status);
    std::string expected = c.printed;
    if (expected[0] == '@') expected = " to " + out_wav() + expected.substr(1);
    EXPECT_EQ(cap.text(), expected);
    EXPECT_FALSE(testsupport::file_exists(out_wav()));
  }
}

TEST_F(DecodeTest, SourceThatCannotBeReadWholeIsReported) {
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  InputFile fp;
  ASSERT_TRUE(fp.open(dir.file("sub")));
  std::string fn = dir.file("out");
  console::Capture cap;
  OutputFile out;
  EXPECT_EQ(zvd2wav(fn, fp, 9600, out), 3);
  EXPECT_EQ(cap.text(), "\nCan't read \"" + dir.file("sub") + "\".");
  EXPECT_FALSE(testsupport::file_exists(out_wav()));
}

// A voice file that turns out shorter than its length while its codes stream in: reported as
// unreadable, status 3, no output and no temporary file left.
TEST_F(DecodeTest, SourceThatShrinksWhileStreamingIsReportedAndLeavesNoFile) {
  const std::string src = dir.file("in.zvd");
  testsupport::write_file(src, voice_file(2, noise(300000, 5)));
  // The header is the first read, the codes come in chunks after it; the source ends at each
  // of the first few chunks in turn, as a file cut short by another program would.
  for (unsigned k = 2; k <= 4; ++k) {
    SCOPED_TRACE(k);
    reset_all();
    InputFile fp(testcalls::source_ending_at(k));
    ASSERT_TRUE(fp.open(src));
    std::string fn = dir.file("out");
    console::Capture cap;
    OutputFile out;
    EXPECT_EQ(zvd2wav(fn, fp, 44100, out), 3);
    testcalls::read_countdown = 0;
    EXPECT_EQ(cap.text(), " to " + out_wav() +
                              "\nResampling from 9600 Hz to 44100 Hz (800000 Bytes to 3675000 "
                              "Bytes)\nCan't read \"" +
                              src + "\".");
    EXPECT_FALSE(fp.is_open());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"in.zvd"});
  }
}

TEST_F(DecodeTest, DestinationThatCannotBeCreatedIsReported) {
  std::string printed;
  EXPECT_EQ(decode_file(voice_file(1, {1, 2}), "missing/out", 9600, printed), 5);
  EXPECT_EQ(printed, " to " + dir.file("missing/OUT.WAV") + "\nCan't open \"" +
                         dir.file("missing/OUT.WAV") + "\".");
}

// Each output operation in turn fails: the header, the samples, each length field and the
// close. The message names the file, the status is 3 and no file is left.
TEST_F(DecodeTest, EveryFailedOutputOperationIsReportedAndLeavesNoFile) {
  const Bytes file = voice_file(2, noise(60000, 9));
  unsigned failures = 0;
  for (unsigned k = 1; k < 100; ++k) {
    SCOPED_TRACE(k);
    reset_all();
    std::string printed;
    testsupport::write_file(dir.file("in.zvd"), file);
    InputFile fp;
    ASSERT_TRUE(fp.open(dir.file("in.zvd")));
    std::string fn = dir.file("out");
    int status = 0;
    {
      console::Capture cap;
      OutputFile out(testcalls::output_failing_at(k));
      status = zvd2wav(fn, fp, 44100, out);
      printed = cap.text();
    }
    testcalls::output_countdown = 0;
    if (status == 0) break;
    ++failures;
    EXPECT_EQ(status, 3);
    EXPECT_EQ(printed, " to " + out_wav() +
                           "\nResampling from 9600 Hz to 44100 Hz (160000 Bytes to 735000 "
                           "Bytes)\nCan't write \"" +
                           out_wav() + "\".");
    EXPECT_FALSE(testsupport::file_exists(out_wav()));
  }
  // Samples in one write past the buffer, main_length, data_length, close; the header is
  // buffered and goes with the first flush.
  EXPECT_GE(failures, 4u);
}

// Voice files refused before anything is created write nothing: one too short for a header,
// an unsupported compression, a rate not usable for the count.
TEST_F(DecodeTest, RefusedVoiceFilesWriteNothing) {
  const struct {
    const char* name;
    Bytes file;
    std::uint32_t freq;
    int status;
  } cases[] = {{"empty", {}, 9600, 4},
               {"compression 9", voice_file(9, {1}), 9600, 4},
               {"rate 0", voice_file(2, {1}), 0, 1}};
  console::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    Bytes mem = {1};
    EXPECT_EQ(decode_memory(c.file, c.freq, mem), c.status);
    EXPECT_TRUE(mem.empty());
  }
}

// ---- The decoder in the built program: files of every size up to a header, sizes refused
// before a code is read ----

using testsupport::RunResult;

TEST(DecodeProgram, FilesOfEverySizeUpToAHeader) {
  const auto whole = testsupport::zvd_file(1, testsupport::signal_bytes(10));
  for (std::size_t n = 0; n <= 16; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("in.zvd"),
                            std::vector<std::uint8_t>(whole.begin(), whole.begin() + n));
    const RunResult r = testprogram::run({dir.file("in.zvd"), dir.file("out"), "0"});
    EXPECT_EQ(r.status, n < 16 ? 4 : 0) << r.out;
    const std::string text = testprogram::messages(r);
    const std::string converting = "\nConverting " + dir.file("in.zvd");
    EXPECT_EQ(text.rfind(converting, 0), 0u) << text;
    if (n < 16) {
      EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"in.zvd"});
      EXPECT_EQ(text,
                converting + " to NOTHING, because the file is too short for a voice file header");
    } else {
      EXPECT_EQ(text, converting + " to " + dir.file("OUT.WAV"));
      EXPECT_EQ(testprogram::file_size(dir.file("OUT.WAV")), 44u);
    }
  }
}

// Voice files whose size alone decides a refusal: too many codes for any rate, or a rate that
// cannot take them. They are refused at once, without a byte of code read: under an address
// space of 48 MB, reading the gigabytes would run out of memory instead.
TEST(DecodeProgram, SizesRefusedBeforeTheCodesAreRead) {
  const struct {
    std::uint16_t comp;
    std::uint64_t code_bytes;
    const char* rate;
    int status;
    std::string message;  // after "\nConverting NAME"; "@" stands for " to " and the destination
  } cases[] = {
      // 2^32 - 36 codes, one more than a WAV file's length fields hold.
      {1, (std::uint64_t{1} << 30) - 9, "", 4,
       " to NOTHING, because 4294967260 samples are too many"},
      {2, (std::uint64_t{1} << 32) - 17, "8000", 4,
       " to NOTHING, because 11453246077 samples are too many"},
      {1, (std::uint64_t{1} << 30) - 9, "9601", 1,
       "@\nOutput rate 9601 Hz not usable for 4294967260 samples"},
      {1, std::uint64_t{1} << 28, "0", 1, "@\nOutput rate 0 Hz not usable for 1073741824 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::TempDir dir;
    const std::string src = dir.file("big.zvd");
    testsupport::write_file(src, testsupport::zvd_file(c.comp, testsupport::signal_bytes(100)));
    ASSERT_EQ(::truncate(src.c_str(), static_cast<off_t>(16 + c.code_bytes)), 0);
    testsupport::RunOptions options;
    if (*c.rate == '\0') {
      options.env_unset = {"WAVSAMPLERATE"};
    } else {
      options.env_set = {std::string("WAVSAMPLERATE=") + c.rate};
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    options.in_child = [] {
      const rlimit lim{48u << 20, 48u << 20};
      ::setrlimit(RLIMIT_AS, &lim);
    };
#endif
    const RunResult r = testsupport::run_program(VOXMILL_BIN, {src, dir.file("out"), "0"}, options);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::string expected = c.message;
    if (expected[0] == '@') expected = " to " + dir.file("OUT.WAV") + expected.substr(1);
    EXPECT_EQ(testprogram::messages(r), "\nConverting " + src + expected);
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"big.zvd"});
  }
}

}  // namespace
}  // namespace voxmill
