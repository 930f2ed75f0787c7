#include "driver.hpp"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "argv.hpp"
#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "emulator.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "program.hpp"
#include "snapshot.hpp"
#include "soxr_rate.hpp"
#include "tempdir.hpp"
#include "wav_loader.hpp"
#include "wavfile.hpp"
#include "zvd.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::RunOptions;
using testsupport::RunResult;

using testprogram::kBanner;
using testprogram::usage;

// Mono 8-bit PCM at `rate` with `n` samples of a slow ramp.
Bytes wav_file(std::uint32_t rate, std::size_t n, std::uint16_t modus = 1) {
  voxmill::WAV_HD hd = voxmill::initial_wav();
  hd.modus = modus;
  hd.sample_fq = rate;
  hd.data_length = static_cast<std::uint32_t>(n);
  Bytes f(voxmill::kWavHeaderSize);
  voxmill::put_wav_header(hd, f.data());
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(128 + (i % 64)));
  return f;
}

struct Outcome {
  int status;
  std::string out;
};

// The driver in this process, as `main` calls it.
Outcome run(std::vector<std::string> args) {
  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  args.insert(args.begin(), "voxmill");
  testsupport::Argv argv(std::move(args));
  console::Capture capture;
  const int status = voxmill::run(argv.argc(), argv.argv());
  return {status, capture.text()};
}

TEST(DriverScan, ReadsNumbersAsTheScanfFormatsDo) {
  const struct {
    const char* text;
    bool has_u;
    std::uint32_t u32;
    std::uint16_t u16;
  } cases[] = {
      {"8000", true, 8000, 8000},
      {"8000abc", true, 8000, 8000},
      {"  \t\n 12", true, 12, 12},
      {"+7", true, 7, 7},
      {"-1", true, 4294967295u, 65535},
      {"-65535", true, 4294901761u, 1},
      {"65537", true, 65537, 1},
      {"4294967296", true, 0, 0},
      // Read in 64 bits on every system, then cut: a ConvType of 1 and a rate of 10000 Hz.
      {"4294967297", true, 1, 1},
      {"4294977296", true, 10000, 10000},
      {"18446744073709551615", true, 4294967295u, 65535},
      {"18446744073709551617", true, 4294967295u, 65535},
      {"99999999999999999999999", true, 4294967295u, 65535},
      {"0x10", true, 0, 0},
      {"007", true, 7, 7},
      {"abc", false, 0, 0},
      {"", false, 0, 0},
      {"- 5", false, 0, 0},
      {"+", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t u32 = 77;
    std::uint16_t u16 = 77;
    EXPECT_EQ(voxmill::scan_u32(c.text, u32), c.has_u);
    EXPECT_EQ(voxmill::scan_u16(c.text, u16), c.has_u);
    EXPECT_EQ(u32, c.has_u ? c.u32 : 77u);
    EXPECT_EQ(u16, c.has_u ? c.u16 : 77u);
  }
  const struct {
    const char* text;
    bool has;
    double value;
  } doubles[] = {
      {"6.10", true, 6.10}, {" 6.2x", true, 6.2}, {"7", true, 7.0},  {"-1e1", true, -10.0},
      {".5", true, 0.5},    {"x6", false, 6.11},  {"", false, 6.11},
  };
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.text);
    double v = 6.11;
    EXPECT_EQ(voxmill::scan_double(c.text, v), c.has);
    EXPECT_EQ(v, c.value);
  }
}

class Driver : public testing::Test {
 protected:
  void SetUp() override { ::unsetenv("WAVSAMPLERATE"); }
  std::string put(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.file(name);
    testsupport::write_file(path, bytes);
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(Driver, WrongArgumentCountsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a"}, {"a", "b"}, {"a", "b", "1", "6.1", "extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + usage("voxmill"));
  }
}

TEST_F(Driver, StatusesOfTheArgumentsBeforeAnyConversion) {
  const std::string wav = put("in.wav", wav_file(8000, 100));
  const std::string missing = dir_.file("missing.wav");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"missing source", {missing, "out", "1"}, 2, "\nCan't open \"" + missing + "\"."},
      {"missing source, bad type", {missing, "out", "3"}, 2, "\nCan't open \"" + missing + "\"."},
      {"type 3", {wav, "out", "3"}, 1, ""},
      {"type 65535", {wav, "out", "-1"}, 1, ""},
      {"type without a number", {wav, "out", "two"}, 1, ""},
      {"empty type", {wav, "out", ""}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, kBanner + c.out);
  }
  EXPECT_EQ(testsupport::read_file(wav), wav_file(8000, 100));
}

TEST_F(Driver, ReadsTheRomVersionOnlyFromAFourthArgument) {
  const std::string wav = put("in.wav", wav_file(8000, 100));
  const struct {
    std::vector<std::string> args;
    double rom;
  } cases[] = {
      {{wav, "out", "3"}, 6.11},
      {{wav, "out", "3", "6.10"}, 6.10},
      {{wav, "out", "3", "7abc"}, 7.0},
      {{wav, "out", "3", "new"}, 6.11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() == 4 ? c.args[3] : "none");
    run(c.args);
    EXPECT_EQ(voxmill::rom_version, c.rom);
  }
  voxmill::reset_codec();
}

TEST_F(Driver, EncodesAfterLoadingAndNamesTheSourceAsTyped) {
  const std::string wav = put("in.wav", wav_file(8000, 1000));
  ASSERT_EQ(::mkdir(dir_.file("out.d").c_str(), 0700), 0);
  const struct {
    const char* type;
    const char* dst;
    const char* file;
    std::size_t codes;
  } cases[] = {
      // 1200 samples: 2-bit codes four to a byte, 3-bit codes eight to three bytes.
      {"1", "msg.wav", "MSG.ZVD", 300},
      {"2", "out.d/msg.wav", "out.d/MSG.ZVD", 450},
      {"65538", "x", "X.ZVD", 450},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const Outcome r = run({wav, dir_.file(c.dst), c.type});
    EXPECT_EQ(r.status, 0);
    const std::string head = kBanner +
                             "\nResampling from 8000 Hz to 9600 Hz (1000 Bytes to 1200 Bytes)" +
                             "\nConverting " + wav + " to " + dir_.file(c.file);
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const Bytes zvd = testsupport::read_file(dir_.file(c.file));
    EXPECT_EQ(zvd.size(), voxmill::kZvdHeaderSize + c.codes);
  }
}

TEST_F(Driver, ARefusedWavFileConvertsNothing) {
  Bytes stereo = wav_file(8000, 100, 3);
  const std::string bad = put("bad.wav", stereo);
  const std::string empty = put("empty.wav", wav_file(8000, 0));
  const struct {
    std::string src;
    std::string out;
  } cases[] = {
      {bad, "\nWAV modus (3) not 1 (MONO) or 2 (STEREO)"},
      {empty, ""},
      {put("short.wav", Bytes(43, 0)), "\nWAV file too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const Outcome r = run({c.src, dir_.file("out"), "2"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_FALSE(testsupport::file_exists(dir_.file("OUT.ZVD")));
  }
}

TEST_F(Driver, ASourceThatCannotBeReadEndsWithStatus3) {
  for (const char* type : {"1", "2"}) {
    const Outcome r = run({dir_.path(), dir_.file("out"), type});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kBanner + "\nCan't read \"" + dir_.path() + "\".");
    EXPECT_FALSE(testsupport::file_exists(dir_.file("OUT.ZVD")));
  }
}

TEST_F(Driver, DecodesWithTheRateOfWavSampleRate) {
  const std::string wav = put("in.wav", wav_file(9600, 960));
  ASSERT_EQ(run({wav, dir_.file("voice"), "2"}).status, 0);
  const std::string zvd = dir_.file("VOICE.ZVD");
  ASSERT_TRUE(testsupport::file_exists(zvd));
  const struct {
    const char* env;  // null: unset
    std::uint32_t rate;
  } cases[] = {
      {nullptr, 9600}, {"8000", 8000}, {"8000Hz", 8000}, {"fast", 9600}, {" 44100", 44100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) ::setenv("WAVSAMPLERATE", c.env, 1);
    const Outcome r = run({zvd, dir_.file("back.txt"), "0"});
    ::unsetenv("WAVSAMPLERATE");
    EXPECT_EQ(r.status, 0);
    const std::string head = kBanner + "\nConverting " + zvd;
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const Bytes back = testsupport::read_file(dir_.file("BACK.WAV"));
    ASSERT_GE(back.size(), voxmill::kWavHeaderSize);
    EXPECT_EQ(bytes::get_u32le(back.data() + 24), c.rate);
  }
}

// The built program, as a user runs it.
class DriverProgram : public Driver {};

// The statuses of voxmill, one row for each way a run ends: 0 only for an output written whole;
// 1 for the arguments; 2 for a source that cannot be opened; 3 for one that cannot be read; 4
// for every refusal of the source (each check of the loader, a WAV file without samples, a
// voice file too short, its compression, a count too large) with nothing converted; 5 for a
// destination that cannot be created, the source itself included. The messages are the same
// as ever; nothing is left behind but what a run of status 0 writes.
TEST_F(DriverProgram, StatusesAndMessagesOfTheBuiltProgram) {
  using testsupport::WavLayout;
  const std::string wav = put("in.wav", wav_file(11025, 11025));
  const std::string zvd = put("in.zvd", testsupport::zvd_file(2, testsupport::signal_bytes(99)));
  const std::string missing = dir_.file("nothing");
  const auto layout = [this](const char* name, WavLayout l, std::size_t n = 100) {
    return put(name, testsupport::wav_file(l, testsupport::signal_bytes(n)));
  };
  const std::string small = put("small.wav", Bytes(43, 0));
  const std::string modus = layout("modus.wav", {1, 3, 8000, 1, 8});
  const std::string bytes = layout("bytes.wav", {1, 1, 8000, 3, 24});
  const std::string bits = layout("bits.wav", {1, 1, 8000, 2, 12});
  const std::string format = layout("format.wav", {3, 1, 8000, 2, 16});
  const std::string empty = layout("empty.wav", {1, 1, 8000, 1, 8}, 0);
  const std::string slow = layout("slow.wav", {1, 1, 9, 1, 8});
  const std::string dense = layout("dense.wav", {1, 1, 10, 1, 8}, 1118482);
  const std::string short_zvd = put("short.zvd", Bytes(15, 0));
  const std::string comp3 = put("comp3.zvd", testsupport::zvd_file(3, {1, 2, 3}));
  // 2^30 - 9 bytes of 2-bit codes: 2^32 - 36 codes, one more than a WAV file's lengths hold.
  const std::string huge = put("huge.zvd", testsupport::zvd_file(1, {}));
  ASSERT_EQ(::truncate(huge.c_str(), 16 + (1LL << 30) - 9), 0);
  // In a directory where no file can be made the output is written in place: a destination
  // that is the source is refused then, since opening it would empty it.
  // As root that run is user 65534's, of a copy of the program where that user can reach it
  // and the directory (the build may lie where it cannot).
  const bool root = ::geteuid() == 0;
  testsupport::ReachableDir reach({root ? 65534u : static_cast<unsigned>(::geteuid())});
  if (!reach.usable()) GTEST_SKIP() << reach.skip_reason();
  const std::string voxmill_copy = reach.copy(VOXMILL_BIN, "bin/voxmill");
  ASSERT_FALSE(voxmill_copy.empty());
  ASSERT_EQ(::mkdir(reach.file("ro").c_str(), 0755), 0);
  const std::string same = reach.file("ro/SAME.WAV");
  testsupport::write_file(same, testsupport::zvd_file(1, {7, 8, 9}));
  if (root) {
    ASSERT_EQ(::chown(same.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(reach.file("ro").c_str(), 0555), 0);

  const std::string converting = "\nConverting ";
  const std::string too_short =
      " to NOTHING, because the file is too short for a voice file header";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output, or its start when `prefix`
    bool prefix = false;
    const char* rate = "";
    bool as_nobody = false;  // in the reachable directory; as root, run as user 65534
    // With --best, where it reads what the default path refuses: its status and output.
    int best_status = -1;
    std::string best_out = "";
  } cases[] = {
      {"encoding",
       {wav, "x", "1", "6.10"},
       0,
       kBanner + "\nResampling from 11025 Hz to 9600 Hz (11025 Bytes to 9604 Bytes)" + converting +
           wav + " to X.ZVD",
       true},
      {"decoding", {zvd, "y", "0"}, 0, kBanner + converting + zvd + " to Y.WAV"},
      {"no arguments", {}, 1, kBanner + usage(VOXMILL_BIN)},
      {"five arguments", {"a", "b", "c", "d", "e"}, 1, kBanner + usage(VOXMILL_BIN)},
      {"unknown type", {wav, "x", "9"}, 1, kBanner},
      {"unknown option", {"--bogus", wav, "x", "1"}, 1, kBanner + usage(VOXMILL_BIN)},
      // After "--" a name that begins with "-" is a file name, not an option.
      {"a source named like an option",
       {"--", "-missing", "x", "1"},
       2,
       kBanner + "\nCan't open \"-missing\"."},
      {"unusable rate",
       {zvd, "z", "0"},
       1,
       kBanner + converting + zvd + " to Z.WAV\nOutput rate 0 Hz not usable for 264 samples",
       false,
       "0"},
      {"missing source", {missing, "x", "3"}, 2, kBanner + "\nCan't open \"" + missing + "\"."},
      {"directory", {dir_.path(), "x", "1"}, 3, kBanner + "\nCan't read \"" + dir_.path() + "\"."},
      {"WAV file too small", {small, "r", "1"}, 4, kBanner + "\nWAV file too small"},
      {"modus", {modus, "r", "2"}, 4, kBanner + "\nWAV modus (3) not 1 (MONO) or 2 (STEREO)"},
      {"bytes per sample",
       {bytes, "x", "2"},
       4,
       kBanner + "\nWAV bytes per sample (3) not 1 (8-Bit) or 2 (16-Bit)",
       false,
       "",
       false,
       0,
       kBanner + "\nResampling from 8000 Hz to 9600 Hz (33 Bytes to 39 Bytes)" + converting +
           bytes + " to X.ZVD\nConverting to ADPCM ... "},
      {"bits per sample",
       {bits, "r", "2"},
       4,
       kBanner + "\nWAV bits per sample (12) not 8 or 16",
       false,
       "",
       false,
       4,
       kBanner + "\nWAV bits per sample (12) not 8, 16, 24, 32 or 64"},
      {"format",
       {format, "r", "2"},
       4,
       kBanner + "\nWAV format (3) not 1 (PCM)",
       false,
       "",
       false,
       4,
       kBanner +
           "\nWAV format (3) with 2 bytes per sample not 1 (PCM, 1 to 4 bytes) or 3 (float, 4 "
           "or 8 bytes)"},
      {"no samples", {empty, "r", "2"}, 4, kBanner},
      {"a rate below 10 Hz", {slow, "r", "2"}, 4, kBanner + "\nWAV sample rate (9) below 10 Hz"},
      {"too many bytes after resampling",
       {dense, "r", "2"},
       4,
       kBanner + "\nResampling from 10 Hz to 9600 Hz would give too many Bytes (1073742720)"},
      {"voice file too short",
       {short_zvd, "r", "0"},
       4,
       kBanner + converting + short_zvd + too_short},
      {"compression",
       {comp3, "r", "0"},
       4,
       kBanner + converting + comp3 + " to NOTHING, because Compression 3 is NOT supported"},
      {"too many samples",
       {huge, "r", "0"},
       4,
       kBanner + converting + huge + " to NOTHING, because 4294967260 samples are too many"},
      {"destination cannot be created (encoding)",
       {wav, "no/where", "2"},
       5,
       kBanner + "\nResampling from 11025 Hz to 9600 Hz (11025 Bytes to 9604 Bytes)" + converting +
           wav + " to no/WHERE.ZVD\nCan't open \"no/WHERE.ZVD\"."},
      {"destination cannot be created (decoding)",
       {zvd, "no/where", "0"},
       5,
       kBanner + converting + zvd + " to no/WHERE.WAV\nCan't open \"no/WHERE.WAV\"."},
      {"destination is the source",
       {"ro/SAME.WAV", "ro/same", "0"},
       5,
       kBanner + converting + "ro/SAME.WAV to ro/SAME.WAV\nCan't open \"ro/SAME.WAV\".",
       false,
       "",
       true},
  };
  const std::vector<std::string> files = testsupport::list_dir(dir_.path());
  // The best-sound path refuses, reports and replaces exactly as the default one; only its
  // exact rate changes the count of the resampling line, and its wider samples what it reads.
  for (const bool best : {false, true}) {
    for (const auto& c0 : cases) {
      SCOPED_TRACE(std::string(best ? "--best, " : "") + c0.name);
      auto c = c0;
      if (best) {
        c.args.insert(c.args.begin(), "--best");
        if (c.best_status >= 0) {
          c.status = c.best_status;
          c.out = c.best_out;
        }
        const std::string exact = "(11025 Bytes to 9600 Bytes)";
        for (std::size_t at;
             (at = c.out.find("(11025 Bytes to 9604 Bytes)")) != std::string::npos;) {
          c.out.replace(at, exact.size(), exact);
        }
      }
      RunOptions options;
      options.cwd = c.as_nobody ? reach.path() : dir_.path();
      if (*c.rate == '\0') {
        options.env_unset = {"WAVSAMPLERATE"};
      } else {
        options.env_set = {std::string("WAVSAMPLERATE=") + c.rate};
      }
      if (c.as_nobody && root) {
        options.in_child = [] {
          if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(125);
          }
        };
      }
      const Bytes same_before = testsupport::read_file(same);
      const RunResult r =
          testsupport::run_program(c.as_nobody ? voxmill_copy : VOXMILL_BIN, c.args, options);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(c.prefix ? r.out.substr(0, c.out.size()) : r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(testsupport::read_file(same) == same_before);
      std::vector<std::string> expected = files;
      if (c.status == 0) {
        expected.push_back(c.args[best ? 2 : 1] == "x" ? "X.ZVD" : "Y.WAV");
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(testsupport::list_dir(dir_.path()), expected);
      ::unlink(dir_.file("X.ZVD").c_str());
      ::unlink(dir_.file("Y.WAV").c_str());
    }
  }
  ASSERT_EQ(::chmod(reach.file("ro").c_str(), 0755), 0);
}

// The program's memory does not grow with the input, so only an address-space limit just above
// what it starts with reaches an allocation. Limits rising from below the program's start in
// steps of 64 KiB: every run that gets as far as its banner either runs out of memory with
// "Out of memory.", status 3 and no output, or converts the file; some do the one, then the
// other. At the very edge the C++ runtime itself may find no memory to raise the exception
// with and abort (status 134, its own words on standard error); no output is left then either.
TEST_F(DriverProgram, RunningOutOfMemoryWhileConvertingEndsWithStatus3) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  const std::string unusable = testsupport::address_space_limits_unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  // Sparse sources: 4 MB of 16-bit stereo samples, and 4 MB of 3-bit codes to 44100 Hz.
  Bytes wav_header = testsupport::read_file(put("big.wav", wav_file(44100, 0, 2)));
  bytes::put_u16le(wav_header.data() + 32, 2);
  Bytes zvd_header = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    Bytes header;
    const char* conv_type;
    const char* output;
  } cases[] = {{"a WAV file", wav_header, "2", "OUT.ZVD"},
               {"a voice file", zvd_header, "0", "OUT.WAV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = put("big", c.header);
    ASSERT_EQ(::truncate(src.c_str(), 44 + (4LL << 20)), 0);
    const std::string output = dir_.file(c.output);
    int out_of_memory = 0;
    bool converted = false;
    for (rlim_t limit = 1 << 20; limit < (rlim_t{256} << 20) && !converted; limit += 1 << 16) {
      RunOptions options;
      options.cwd = dir_.path();
      options.env_set = {"WAVSAMPLERATE=44100"};
      options.in_child = [limit] {
        const rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_AS, &lim);
      };
      const RunResult r = testsupport::run_program(VOXMILL_BIN, {src, "out", c.conv_type}, options);
      if (r.out.rfind(kBanner, 0) != 0) continue;  // the program could not even start
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      if (r.status == 0) {
        converted = true;
        EXPECT_TRUE(testsupport::file_exists(output));
        continue;
      }
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        left.push_back(e.path().filename().string());
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"big", "big.wav"}));
      if (r.status == 128 + SIGABRT && r.err.find("terminate called") != std::string::npos)
        continue;
      ++out_of_memory;
      EXPECT_EQ(r.status, 3);
      EXPECT_GE(r.out.size(), 15u);
      EXPECT_EQ(r.out.substr(r.out.size() - 15), "\nOut of memory.") << r.out;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_GT(out_of_memory, 0);
    EXPECT_TRUE(converted);
    ::unlink(output.c_str());
  }
#endif
}

// Sources the program cannot take, in either direction.

using testsupport::WavLayout;

TEST_F(DriverProgram, SizesBeyond32BitsAreRefusedBeforeReading) {
  // A sparse file of 4 GiB and a little more: its sizes do not fit the 32-bit counts.
  struct Case {
    const char* conv_type;
    std::vector<std::uint8_t> header;
  };
  const Case cases[] = {
      {"2", testsupport::wav_header(WavLayout{}, 0)},
      {"0", testsupport::zvd_file(2, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ConvType ") + c.conv_type);
    testsupport::TempDir dir;
    const std::string src = dir.file("big");
    testsupport::write_file(src, c.header);
    ASSERT_EQ(::truncate(src.c_str(), (off_t{1} << 32) + 100), 0);
    const RunResult r = testprogram::run({src, dir.file("out"), c.conv_type});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(testprogram::messages(r).find("\nCan't read \"" + src + "\"."), std::string::npos)
        << r.out;
    EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"big"});
  }
}

TEST_F(DriverProgram, NotARegularFileIsRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir.file("subdir");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  for (const std::string& src : {fifo, subdir, std::string("/dev/null")}) {
    for (const char* type : {"0", "1", "2"}) {
      SCOPED_TRACE(src + ", ConvType " + type);
      const RunResult r = testprogram::run({src, dir.file("out"), type});
      EXPECT_EQ(r.status, 3) << r.out;
      const std::string text = testprogram::messages(r);
      EXPECT_NE(text.find("\nCan't read \"" + src + "\"."), std::string::npos) << text;
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.ZVD")));
      EXPECT_FALSE(testsupport::file_exists(dir.file("OUT.WAV")));
    }
  }
}

// --best loads libsoxr when it starts; where the library cannot be loaded (here a mount
// namespace of the run's own puts an empty file over it) the run ends before it reads or
// writes anything, with the library's name, and the default paths run as ever.
TEST_F(DriverProgram, BestWithoutTheRateLibraryEndsBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the library needs a mount namespace (root)";
  void* lib = ::dlopen(voxmill::kSoxrLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  Dl_info where{};
  ASSERT_NE(::dladdr(::dlsym(lib, "soxr_create"), &where), 0);
  const std::string library = std::filesystem::canonical(where.dli_fname).string();
  const std::string wav = put("in.wav", wav_file(11025, 11025));
  const std::string zvd = put("in.zvd", testsupport::zvd_file(2, testsupport::signal_bytes(99)));
  constexpr int kNoMount = 120;
  RunOptions options;
  options.cwd = dir_.path();
  options.in_child = [library] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoMount);
    }
  };
  const std::vector<std::string> files = testsupport::list_dir(dir_.path());
  for (const char* type : {"0", "1", "2"}) {
    SCOPED_TRACE(type);
    const std::string& src = *type == '0' ? zvd : wav;
    RunResult r = testsupport::run_program(VOXMILL_BIN, {"--best", src, "out", type}, options);
    ASSERT_NE(r.status, kNoMount) << "no mount namespace";
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kBanner + "\nCan't load libsoxr.so.0, which --best needs.");
    EXPECT_EQ(testsupport::list_dir(dir_.path()), files);
    r = testsupport::run_program(VOXMILL_BIN, {src, "out", type}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    ::unlink(dir_.file("OUT.WAV").c_str());
    ::unlink(dir_.file("OUT.ZVD").c_str());
  }
}

}  // namespace

namespace {

// --no-clobber (-n) refuses every kind of existing destination with a message of its own (not
// "Can't open", which a missing directory or a lack of permission gets) and status 5, in both
// directions, alone and beside --best, and leaves the directory exactly as it was (a FIFO never
// opened, a link never followed); an absent one is converted as without it, standard output
// written as ever.
TEST_F(DriverProgram, NoClobberRefusesEveryExistingDestination) {
  const std::string wav = put("in.wav", wav_file(11025, 11025));
  const std::string zvd = put("in.zvd", testsupport::zvd_file(2, testsupport::signal_bytes(99)));
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;  // makes the destination at the path given
  } kinds[] = {
      {"a file", [](const std::string& p) { testsupport::write_file(p, "old"); }},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); }},
      {"a link to a file",
       [this](const std::string& p) {
         testsupport::write_file(dir_.file("target"), "target");
         ASSERT_EQ(::symlink("target", p.c_str()), 0);
       }},
  };
  const struct {
    const char* type;
    std::string src;
    const char* dst;
  } directions[] = {{"2", wav, "OUT.ZVD"}, {"0", zvd, "OUT.WAV"}};
  for (const auto& d : directions) {
    for (const auto& kind : kinds) {
      const std::vector<std::vector<std::string>> option_lists = {
          {"-n"}, {"--no-clobber"}, {"--best", "-n"}, {"-n", "--best", "--"}};
      for (const auto& options : option_lists) {
        SCOPED_TRACE(std::string("ConvType ") + d.type + ", " + kind.name + ", " + options[0] +
                     (options.size() > 1 ? " " + options[1] : ""));
        const std::string out = dir_.file(d.dst);
        kind.make(out);
        const testsupport::Snapshot before = testsupport::snapshot(dir_.path());
        std::vector<std::string> args = options;
        args.insert(args.end(), {d.src, dir_.file("out"), d.type});
        const RunResult r = testprogram::run(args);
        EXPECT_EQ(r.status, 5) << r.out;
        const std::string text = testprogram::messages(r);
        EXPECT_EQ(text.substr(text.rfind('\n')),
                  "\n\"" + out + "\" exists; not replaced (--no-clobber).")
            << text;
        EXPECT_EQ(testsupport::snapshot(dir_.path()), before)
            << testsupport::describe(testsupport::snapshot(dir_.path()));
        std::filesystem::remove_all(out);
        std::filesystem::remove(dir_.file("target"));
      }
    }
    SCOPED_TRACE(std::string("ConvType ") + d.type + ", no destination");
    const RunResult made = testprogram::run({"-n", d.src, dir_.file("out"), d.type});
    EXPECT_EQ(made.status, 0) << made.out;
    const Bytes first = testsupport::read_file(dir_.file(d.dst));
    const RunResult plain = testprogram::run({d.src, dir_.file("plain"), d.type});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_TRUE(first == testsupport::read_file(dir_.file(std::string("PLAIN") + (d.dst + 3))));
    // Standard output is no destination that exists.
    const RunResult piped = testsupport::run_program(
        "/bin/sh", {"-c", "\"$0\" -n \"$1\" - \"$2\" >/dev/null", VOXMILL_BIN, d.src, d.type});
    EXPECT_EQ(piped.status, 0) << piped.err;
    ::unlink(dir_.file(d.dst).c_str());
    ::unlink(dir_.file(std::string("PLAIN") + (d.dst + 3)).c_str());
  }
}

// Where the file system cannot rename without replacing (renameat2 fails with EINVAL), the
// output is put in place by a hard link that refuses an existing name just the same, and the
// hidden name removed.
TEST_F(DriverProgram, NoClobberWithoutRenameNoreplaceLinksTheOutput) {
  if (const std::string why = testsupport::seccomp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string wav = put("in.wav", wav_file(11025, 11025));
  testsupport::RunOptions options;
  options.env_unset = {"WAVSAMPLERATE"};
  options.in_child = testsupport::fail_system_call(__NR_renameat2, EINVAL);
  const RunResult r =
      testsupport::run_program(VOXMILL_BIN, {"-n", wav, dir_.file("out"), "2"}, options);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testsupport::list_dir(dir_.path()), (std::vector<std::string>{"OUT.ZVD", "in.wav"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("OUT.ZVD").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  const RunResult plain = testprogram::run({wav, dir_.file("plain"), "2"});
  EXPECT_TRUE(testsupport::read_file(dir_.file("OUT.ZVD")) ==
              testsupport::read_file(dir_.file("PLAIN.ZVD")));
  const RunResult again =
      testsupport::run_program(VOXMILL_BIN, {"-n", wav, dir_.file("plain"), "2"}, options);
  EXPECT_EQ(again.status, 5) << again.out;
}

}  // namespace
