#include "encode.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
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
#include "reference.hpp"
#include "tempdir.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kHeader3 = {0x5A, 0x79, 0x58, 0x45, 0x4C, 0x02, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0};
const Bytes kHeader2 = {0x5A, 0x79, 0x58, 0x45, 0x4C, 0x02, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A mono 8-bit WAV file at `rate`, as the loader reads it.
Bytes wav_file(const Bytes& samples, std::uint32_t rate = 9600) {
  WAV_HD hd = initial_wav();
  hd.sample_fq = rate;
  hd.byte_p_sec = rate;
  hd.data_length = static_cast<std::uint32_t>(samples.size());
  hd.main_length = hd.data_length + 36;
  Bytes b(kWavHeaderSize);
  put_wav_header(hd, b.data());
  return concat(b, samples);
}

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& s : b) s = static_cast<std::uint8_t>(rng());
  return b;
}

// The encoding procedure on `samples` (mono 8-bit at 9600 Hz), streamed from a WAV file in
// memory as the program streams a file's sample area.
int encode(const Bytes& samples, std::uint16_t type, std::string& fn,
           const OutputCalls& calls = kSystemOutputCalls) {
  const Bytes file = wav_file(samples);
  InputFile src;
  src.adopt(testsupport::memory_source(file), "in.wav");
  WavInput in{};
  in.hd = get_wav_header(file.data());
  in.offset = kWavHeaderSize;
  in.size = in.frames = in.count = static_cast<std::uint32_t>(samples.size());
  OutputFile out(calls);
  return voxmill(src, in, type, fn, out);
}

class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_codec();
    reset_zvd();
  }
  void TearDown() override {
    testcalls::output_countdown = 0;
    reset_codec();
    reset_zvd();
  }
  testsupport::TempDir dir;
};

TEST_F(EncodeTest, PackerFillsBytesMostSignificantBitFirst) {
  const struct {
    std::uint8_t comp;
    Bytes codes;
    Bytes bytes;
  } cases[] = {
      {1, {1, 1, 1, 0}, {0x54}},
      {2, {3, 1, 0, 0, 4, 0, 4, 0}, {0x64, 0x08, 0x20}},
      {2, Bytes(8, 3), {0x6D, 0xB6, 0xDB}},
      {2, {0, 1, 2, 3, 4, 5, 6, 7}, {0x05, 0x39, 0x77}},
      {1, {0, 1, 2, 3, 3, 2, 1, 0}, {0x1B, 0xE4}},
      // Incomplete bytes stay in the packer.
      {1, {3, 3, 3}, {}},
      {2, {7, 7}, {}},
      {2, {7, 7, 7}, {0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "comp " << int{c.comp} << ", " << c.codes.size() << " codes");
    reset_codec();
    start_codec(c.comp);
    Bytes out;
    for (auto code : c.codes) pack_code(code, out);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST_F(EncodeTest, EncoderWritesHeaderAndWholeCodeBytes) {
  const struct {
    const char* name;
    std::uint16_t type;
    Bytes samples;
    Bytes codes;
  } cases[] = {
      {"six 128, 3-bit: the last two bits are lost", 2, Bytes(6, 128), {0x64, 0x08}},
      {"six 128, 2-bit: the last two codes are lost", 1, Bytes(6, 128), {0x54}},
      {"three samples, 2-bit", 1, Bytes(3, 128), {}},
      {"two samples, 3-bit", 2, Bytes(2, 128), {}},
      {"no samples", 2, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_codec();
    reset_zvd();
    std::string fn = dir.file("out.wav");
    console::Capture cap;
    EXPECT_EQ(encode(c.samples, c.type, fn), 0);
    EXPECT_EQ(fn, dir.file("OUT.ZVD"));
    EXPECT_EQ(cap.text(), " to " + fn + "\nConverting to ADPCM ... ");
    EXPECT_EQ(testsupport::read_file(fn), concat(c.type == 1 ? kHeader2 : kHeader3, c.codes));
  }
}

// Long inputs go to the file in blocks; the bytes are still the packer's stream, and the
// length is 16 + n × bits / 8, rounded down. From two chunks on (2^19 samples) the engine
// encodes them, with the same bytes.
TEST_F(EncodeTest, LongInputIsTheWholeCodeStream) {
  for (std::uint16_t type : {1, 2}) {
    for (std::size_t n : {std::size_t{131071}, std::size_t{1000003}, std::size_t{9000001}}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", " << n << " samples");
      const Bytes samples = noise(n, static_cast<unsigned>(n));
      reset_codec();
      start_codec(static_cast<std::uint8_t>(type));
      Bytes expected;
      to_adpcm_block(samples.data(), samples.size(), expected);
      ASSERT_EQ(expected.size(), n * (type + 1u) / 8);

      reset_codec();
      std::string fn = dir.file("long");
      console::Capture cap;
      ASSERT_EQ(encode(samples, type, fn), 0);
      EXPECT_EQ(testsupport::read_file(fn), concat(type == 1 ? kHeader2 : kHeader3, expected));
    }
  }
}

TEST_F(EncodeTest, DestinationThatCannotBeCreatedIsReported) {
  std::string fn = dir.file("missing/msg.wav");
  console::Capture cap;
  EXPECT_EQ(encode(Bytes(100, 128), 2, fn), 5);
  EXPECT_EQ(cap.text(), " to " + dir.file("missing/MSG.ZVD") + "\nCan't open \"" +
                            dir.file("missing/MSG.ZVD") + "\".");
  EXPECT_FALSE(testsupport::file_exists(dir.file("missing/MSG.ZVD")));
}

// Each output operation in turn fails as a full disk would: the first write (the header goes
// with it), writes in the middle and the close. Every one is reported, ends with status 3 and
// leaves no file.
TEST_F(EncodeTest, EveryFailedOutputOperationIsReportedAndLeavesNoFile) {
  const Bytes samples = noise(600000, 3);
  unsigned failures = 0;
  for (unsigned k = 1; k < 100; ++k) {
    SCOPED_TRACE(k);
    reset_codec();
    std::string fn = dir.file("full");
    console::Capture cap;
    const int status = encode(samples, 2, fn, testcalls::output_failing_at(k));
    testcalls::output_countdown = 0;
    if (status == 0) break;  // k is past the last operation
    ++failures;
    EXPECT_EQ(status, 3);
    EXPECT_EQ(cap.text(), " to " + fn + "\nConverting to ADPCM ... \nCan't write \"" + fn + "\".");
    EXPECT_FALSE(testsupport::file_exists(fn));
  }
  EXPECT_GE(failures, 3u);  // the first write, at least one in the middle, the close
}

// A source that turns out shorter than its length while its samples stream in: reported as
// unreadable, status 3, and neither the output nor its temporary file is left.
TEST_F(EncodeTest, SourceThatShrinksWhileStreamingIsReportedAndLeavesNoFile) {
  const std::string src = dir.file("in.wav");
  testsupport::write_file(src, wav_file(noise(1000000, 8)));
  InputFile fp;
  ASSERT_TRUE(fp.open(src));
  WavInput in{};
  {
    console::Capture loader;
    ASSERT_EQ(open_wav(fp, in), 0);
  }
  ASSERT_EQ(::truncate(src.c_str(), 300000), 0);
  std::string fn = dir.file("short");
  console::Capture cap;
  OutputFile out;
  EXPECT_EQ(voxmill(fp, in, 2, fn, out), 3);
  EXPECT_EQ(cap.text(), " to " + fn + "\nConverting to ADPCM ... \nCan't read \"" + src + "\".");
  EXPECT_FALSE(fp.is_open());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"in.wav"});
}

}  // namespace
}  // namespace voxmill
