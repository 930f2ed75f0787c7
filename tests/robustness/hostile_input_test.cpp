// voxmill on hostile input, as the real program meets it: WAV headers across the whole range of
// their fields, files of every size up to a header, sizes beyond 32 bits, sources that are not
// regular files, and a source that is also the destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/wavfile.hpp"

namespace {

using testsupport::RunResult;
using testsupport::WavLayout;

// messages() cuts this text off by its length, so a changed version or date in the program's
// banner has to be changed here too, or the tests that read messages fail.
const std::string kBanner = "\nVOXMILL v0.00c, May 27 1997\n";

// Runs the program with an alarm, so a source that would block ends the test instead of
// hanging it.
RunResult voxmill(const std::vector<std::string>& args, const std::string& rate = "") {
  testsupport::RunOptions options;
  // An empty rate means the variable is removed, not set to an empty value, so a WAVSAMPLERATE in
  // the environment of whoever runs the tests cannot change the results.
  if (rate.empty()) {
    options.env_unset = {"WAVSAMPLERATE"};
  } else {
    options.env_set = {"WAVSAMPLERATE=" + rate};
  }
  // A pending alarm survives exec, and SIGALRM ends a program that does not handle it, so a
  // blocked run is over after 20 seconds and fails its status check.
  options.in_child = [] { ::alarm(20); };
  return testsupport::run_program(VOXMILL_BIN, args, options);
}

// What follows the banner.
std::string messages(const RunResult& r) {
  // A missing banner is recorded without stopping the test. The min() below then matters: with
  // output shorter than the banner, substr would otherwise throw for a start beyond the end.
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  return r.out.substr(std::min(r.out.size(), kBanner.size()));
}

// A 16-byte header, then comp + 1 bits for each sample, rounded down to whole bytes. With comp 2,
// 989 samples take 2967 bits, which is 370 bytes, so the file has 386.
std::uint64_t encoded_size(std::uint64_t samples, int comp) {
  return 16 + samples * static_cast<std::uint64_t>(comp + 1) / 8;
}

// A file that cannot be examined counts as 0 bytes. No expected size here is below 16, so a
// missing output never passes for a right one.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

TEST(HostileWavHeader, SampleRatesAcrossTheirRange) {
  struct Case {
    std::uint32_t fq;
    std::uint32_t samples;  // encoded samples; 0: nothing encoded
    const char* expected;   // messages after the banner, up to "\nConverting"
  };
  // The sizes follow from rates in whole tens of Hz: 959 / 10 is 95, and 1000 * 960 / 95 gives
  // 10105, where the exact ratio would give 10010. For 2147483648 Hz the same division comes to 0.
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
    const RunResult r = voxmill({dir.file("in.wav"), dir.file("out"), "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::string text = messages(r);
    if (c.samples == 0) {
      EXPECT_EQ(text.find("\nConverting"), std::string::npos) << text;
      EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
      EXPECT_EQ(text, c.expected);
    } else {
      // Only the text before the conversion message is compared. Without that message find() gives
      // npos, and the whole output is compared instead.
      EXPECT_EQ(text.substr(0, text.find("\nConverting")), c.expected);
      EXPECT_EQ(file_size(dir.file("OUT.ZVD")), encoded_size(c.samples, 2));
    }
  }
}

TEST(HostileWavHeader, TargetSizesBeyondTheConverterAreRefused) {
  // 10 Hz multiplies the size by 960: 1118482 sample bytes would need 2^30 samples or more.
  testsupport::TempDir dir;
  // This is the smallest input that gets there: 1118481 bytes would give 1073741760 samples, 64
  // short of 2^30.
  testsupport::write_file(
      dir.file("in.wav"),
      testsupport::wav_file(WavLayout{1, 1, 10, 1, 8}, std::vector<std::uint8_t>(1118482, 128)));
  const RunResult r = voxmill({dir.file("in.wav"), dir.file("out"), "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(messages(r),
            "\nResampling from 10 Hz to 9600 Hz would give too many Bytes (1073742720)");
  EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
}

// Each of the 100 headers must give either one exact refusal and no output, or a file of the size
// its frame count demands. The expected outcome is worked out here from the header fields alone.
TEST(HostileWavHeader, EveryChannelAndSampleSizeCombination) {
  for (std::uint16_t modus = 0; modus <= 4; ++modus) {
    for (std::uint16_t bps = 0; bps <= 4; ++bps) {
      for (std::uint16_t bits : {0, 8, 16, 24}) {
        SCOPED_TRACE("modus " + std::to_string(modus) + ", byte_p_spl " + std::to_string(bps) +
                     ", bit_p_spl " + std::to_string(bits));
        testsupport::TempDir dir;
        // An odd count, so the data ends in a partial frame wherever a frame is longer than one
        // byte; those leftover bytes must not become a sample.
        const std::uint32_t data_bytes = 1001;
        testsupport::write_file(
            dir.file("in.wav"),
            testsupport::wav_file(WavLayout{1, modus, 9600, bps, bits},
                                  testsupport::signal_bytes(data_bytes, modus * 7 + bps)));
        const RunResult r = voxmill({dir.file("in.wav"), dir.file("out"), "2"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string text = messages(r);
        // A stereo byte_p_spl that is the size of a whole frame holds two channels' samples.
        const bool frame_size = modus == 2 && ((bps == 2 && bits == 8) || (bps == 4 && bits == 16));
        // For stereo with 8 bits, a bps of 2 is halved to 1; with 16 bits, 2 already means one
        // channel and stays, while 4 is halved to 2. Mono is never halved, so 4 is refused there.
        const std::uint16_t channel_bytes = frame_size ? bps / 2 : bps;
        std::string refusal;
        // The order matters, because only the first fault is reported: with all three fields 0,
        // the message is about modus. The bytes message quotes bps as the header has it, not the
        // halved value.
        if (modus != 1 && modus != 2) {
          refusal = "\nWAV modus (" + std::to_string(modus) + ") not 1 (MONO) or 2 (STEREO)";
        } else if (channel_bytes != 1 && channel_bytes != 2) {
          refusal =
              "\nWAV bytes per sample (" + std::to_string(bps) + ") not 1 (8-Bit) or 2 (16-Bit)";
        } else if (bits != 8 && bits != 16) {
          refusal = "\nWAV bits per sample (" + std::to_string(bits) + ") not 8 or 16";
        }
        if (!refusal.empty()) {
          EXPECT_EQ(text, refusal);
          EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
          continue;
        }
        // The bit count plays no part once it is accepted. Mono with 1 byte gives 1001 frames,
        // stereo with 1 byte 500, and stereo with 2 bytes 1001 / 2 / 2 = 250.
        const std::uint32_t frames = data_bytes / modus / channel_bytes;
        EXPECT_EQ(text.substr(0, text.find("\nConverting")), "\nResampling not meaningful.");
        EXPECT_EQ(file_size(dir.file("OUT.ZVD")), encoded_size(frames, 2));
      }
    }
  }
}

TEST(HostileWavHeader, FilesOfEverySizeUpToAHeader) {
  const auto whole = testsupport::wav_file(WavLayout{}, testsupport::signal_bytes(100));
  for (std::size_t n = 0; n <= 44; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("in.wav"),
                            std::vector<std::uint8_t>(whole.begin(), whole.begin() + n));
    const RunResult r = voxmill({dir.file("in.wav"), dir.file("out"), "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    // At 44 bytes the header is complete but no data follows, which is neither an error nor worth
    // a message.
    EXPECT_EQ(messages(r), n < 44 ? "\nWAV file too small" : "");
    // Comparing the whole directory also catches an output or temporary file left under an
    // unexpected name.
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"in.wav"});
  }
}

TEST(HostileVoiceFile, FilesOfEverySizeUpToAHeader) {
  const auto whole = testsupport::zvd_file(1, testsupport::signal_bytes(10));
  for (std::size_t n = 0; n <= 16; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("in.zvd"),
                            std::vector<std::uint8_t>(whole.begin(), whole.begin() + n));
    const RunResult r = voxmill({dir.file("in.zvd"), dir.file("out"), "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = messages(r);
    const std::string converting = "\nConverting " + dir.file("in.zvd");
    EXPECT_EQ(text.rfind(converting, 0), 0u) << text;
    // Unlike a WAV source without data, a voice file of just its 16-byte header is converted: the
    // result is a WAV file of 44 bytes, a header with no samples.
    if (n < 16) {
      EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"in.zvd"});
      EXPECT_EQ(text,
                converting + " to NOTHING, because the file is too short for a voice file header");
    } else {
      EXPECT_EQ(text, converting + " to " + dir.file("OUT.WAV"));
      EXPECT_EQ(file_size(dir.file("OUT.WAV")), 44u);
    }
  }
}

// Voice files whose size alone decides a refusal: too many codes for any rate, or a rate that
// cannot take them. They are refused at once, without a byte of code read: under an address
// space of 48 MB, reading the gigabytes would run out of memory instead.
TEST(HostileVoiceFile, SizesRefusedBeforeTheCodesAreRead) {
  // With comp 1 a byte holds four 2-bit codes, so 2^30 - 9 bytes give 4294967260. With comp 2 a
  // code takes 3 bits: 4294967279 * 8 / 3 gives 11453246077. Too many samples leaves status 0, an
  // unusable rate gives status 1, even for the same number of codes.
  const struct {
    std::uint16_t comp;
    std::uint64_t code_bytes;
    const char* rate;
    int status;
    std::string message;  // after "\nConverting NAME"; "@" stands for " to " and the destination
  } cases[] = {
      // 2^32 - 36 codes, one more than a WAV file's length fields hold.
      {1, (std::uint64_t{1} << 30) - 9, "", 0,
       " to NOTHING, because 4294967260 samples are too many"},
      {2, (std::uint64_t{1} << 32) - 17, "8000", 0,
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
    // Grows the file without writing data, so the gigabytes take almost no disk space. With the
    // header, the comp 2 case is 2^32 - 1 bytes long, the largest size that still fits 32 bits.
    ASSERT_EQ(::truncate(src.c_str(), static_cast<off_t>(16 + c.code_bytes)), 0);
    testsupport::RunOptions options;
    if (*c.rate == '\0') {
      options.env_unset = {"WAVSAMPLERATE"};
    } else {
      options.env_set = {std::string("WAVSAMPLERATE=") + c.rate};
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Left out under AddressSanitizer, which reserves far more address space than this limit for
    // its own bookkeeping and could not start.
    options.in_child = [] {
      const rlimit lim{48u << 20, 48u << 20};
      ::setrlimit(RLIMIT_AS, &lim);
    };
#endif
    const RunResult r = testsupport::run_program(VOXMILL_BIN, {src, dir.file("out"), "0"}, options);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::string expected = c.message;
    // The destination lies in a temporary directory whose path is known only now, so the table
    // marks its place with "@".
    if (expected[0] == '@') expected = " to " + dir.file("OUT.WAV") + expected.substr(1);
    EXPECT_EQ(messages(r), "\nConverting " + src + expected);
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"big.zvd"});
  }
}

TEST(HostileSource, SizesBeyond32BitsAreRefusedBeforeReading) {
  // A sparse file of 4 GiB and a little more: its sizes do not fit the 32-bit counts.
  struct Case {
    const char* conv_type;
    std::vector<std::uint8_t> header;
  };
  // Both headers are valid, so the size is the only reason to refuse these files.
  const Case cases[] = {
      {"2", testsupport::wav_header(WavLayout{}, 0)},
      {"0", testsupport::zvd_file(2, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ConvType ") + c.conv_type);
    testsupport::TempDir dir;
    const std::string src = dir.file("big");
    testsupport::write_file(src, c.header);
    // Cut to 32 bits this length would be 100, enough for either header, so a program that lost
    // the upper bits would take the file for a small valid one and convert it.
    ASSERT_EQ(::truncate(src.c_str(), (off_t{1} << 32) + 100), 0);
    const RunResult r = voxmill({src, dir.file("out"), c.conv_type});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(messages(r).find("\nCan't read \"" + src + "\"."), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"big"});
  }
}

TEST(HostileSource, NotARegularFileIsRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
  // until the alarm ends the program, and the status would not be 3.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir.file("subdir");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  for (const std::string& src : {fifo, subdir, std::string("/dev/null")}) {
    // The refusal must not depend on the direction of the conversion, so each source is tried with
    // all three types.
    for (const char* type : {"0", "1", "2"}) {
      SCOPED_TRACE(src + ", ConvType " + type);
      const RunResult r = voxmill({src, dir.file("out"), type});
      EXPECT_EQ(r.status, 3) << r.out;
      const std::string text = messages(r);
      EXPECT_NE(text.find("\nCan't read \"" + src + "\"."), std::string::npos) << text;
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
      EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.WAV")));
    }
  }
}

// If the destination were opened and emptied before the source had been read, the input would be
// lost. The output must therefore equal, byte for byte, that of a run with separate files.
TEST(HostileSource, SourceThatIsAlsoTheDestinationIsReadBeforeItIsReplaced) {
  struct Case {
    const char* conv_type;
    std::vector<std::uint8_t> source;
    const char* name;  // the source's name, which the destination name rewrites to
  };
  const Case cases[] = {
      {"2", testsupport::wav_file(WavLayout{1, 2, 8000, 2, 16}, testsupport::signal_bytes(4000)),
       "SAME.ZVD"},
      {"0", testsupport::zvd_file(2, testsupport::signal_bytes(600)), "SAME.WAV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The same conversion into another file gives the expected result.
    testsupport::write_file(dir.file("copy"), c.source);
    const RunResult apart = voxmill({dir.file("copy"), dir.file("apart"), c.conv_type});
    ASSERT_EQ(apart.status, 0) << apart.out;
    // Skipping the four letters of "SAME" leaves the extension, so SAME.ZVD leads to APART.ZVD.
    const auto expected = testsupport::read_file(dir.file(std::string("APART") + (c.name + 4)));

    testsupport::write_file(dir.file(c.name), c.source);
    // The argument is given in lower case and without an extension; the program turns it into the
    // source's own name.
    const RunResult same = voxmill({dir.file(c.name), dir.file("same"), c.conv_type});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(testsupport::read_file(dir.file(c.name)), expected);
  }
}

}  // namespace
