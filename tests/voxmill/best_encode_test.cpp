#include "best_encode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "argv.hpp"
#include "best_targets.hpp"
#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "driver.hpp"
#include "emulator.hpp"
#include "engine.hpp"
#include "process.hpp"
#include "program.hpp"
#include "tempdir.hpp"
#include "unpack.hpp"
#include "wav_header.hpp"
#include "wavfile.hpp"
#include "zvd.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A speech-like 16-bit signal: two tones whose loudness comes and goes.
std::vector<std::int16_t> signal16(std::size_t n, double rate) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double loud = 0.5 + 0.5 * std::sin(5.0 * t);
    v[i] = static_cast<std::int16_t>(std::lrint(
        loud * (9000 * std::sin(2 * M_PI * 310 * t) + 4000 * std::sin(2 * M_PI * 1330 * t))));
  }
  return v;
}

// A 16-bit WAV file of `channels` channels at `rate`, each channel the signal (the second
// one `right`).
Bytes wav16(const std::vector<std::int16_t>& left, double rate,
            const std::vector<std::int16_t>* right = nullptr) {
  Bytes data;
  for (std::size_t i = 0; i < left.size(); ++i) {
    for (const std::int16_t s : {left[i], right != nullptr ? (*right)[i] : std::int16_t{0}}) {
      data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
      data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      if (right == nullptr) break;
    }
  }
  return testsupport::wav_file({1, static_cast<std::uint16_t>(right != nullptr ? 2 : 1),
                                static_cast<std::uint32_t>(rate), 2, 16},
                               data);
}

class BestEncode : public ::testing::Test {
 protected:
  void TearDown() override { engine_config = EngineConfig{}; }

  struct Outcome {
    int status;
    std::string out;
    Bytes file;  // the voice file written, if any
  };

  // The driver in this process on the WAV file `wav`, with `threads` threads and units of
  // `unit` samples (0: the defaults).
  Outcome encode(const Bytes& wav, const std::vector<std::string>& args, unsigned threads = 0,
                 std::uint64_t unit = 0, const std::vector<std::string>& options = {}) {
    reset_codec();
    reset_wav();
    reset_zvd();
    engine_config = EngineConfig{threads, unit};
    testsupport::write_file(dir_.file("in.wav"), wav);
    std::vector<std::string> all = {"voxmill", "--best"};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back(dir_.file("in.wav"));
    all.push_back(dir_.file("out"));
    all.insert(all.end(), args.begin(), args.end());
    testsupport::Argv argv(all);
    console::Capture capture;
    const int status = run(argv.argc(), argv.argv());
    Outcome o{status, capture.text(), {}};
    if (testsupport::file_exists(dir_.file("OUT.ZVD"))) {
      o.file = testsupport::read_file(dir_.file("OUT.ZVD"));
      ::unlink(dir_.file("OUT.ZVD").c_str());
    }
    return o;
  }

  testsupport::TempDir dir_;
};

// The design's decoder on a voice file's codes, from the start state: the 8-bit samples.
std::vector<std::uint8_t> decode8(const Bytes& file, std::uint8_t comp, double rom) {
  reset_codec();
  rom_version = rom;
  start_codec(comp);
  Bytes codes((file.size() - kZvdHeaderSize) * 4);
  codes.resize(
      cut_codes(comp, file.data() + kZvdHeaderSize, file.size() - kZvdHeaderSize, codes.data()));
  std::vector<std::uint8_t> out(codes.size());
  to_wav_block(codes.data(), codes.size(), out.data());
  return out;
}

double snr_db(const std::vector<std::int16_t>& ref, const std::vector<std::uint8_t>& out) {
  double s = 0;
  double n = 0;
  for (std::size_t i = 0; i < std::min(ref.size(), out.size()); ++i) {
    const double d = (out[i] - 128) * 256.0 - ref[i];
    s += static_cast<double>(ref[i]) * ref[i];
    n += d * d;
  }
  return 10 * std::log10(s / n);
}

// The level in dB of the upper band of the noise (the error through a second difference, which
// passes 4800 Hz at 4 and 1200 Hz at 0.6, 2400 Hz at 2).
double upper_noise_db(const std::vector<std::int16_t>& ref, const std::vector<std::uint8_t>& out) {
  double n = 0;
  double d1 = 0;
  double d2 = 0;
  for (std::size_t i = 0; i < std::min(ref.size(), out.size()); ++i) {
    const double d = (out[i] - 128) * 256.0 - ref[i];
    const double h = d - 2 * d1 + d2;
    if (i >= 2) n += h * h;
    d2 = d1;
    d1 = d;
  }
  return 10 * std::log10(n);
}

// Whatever the threads and the units they take, the bytes are the one-thread run's; and
// they are a voice file that the design's decoder plays with its noise moved under the sound:
// far less of it in the upper band, where this sound has nothing, than the default encoder
// leaves, at no great cost to the plain signal-to-noise ratio, for both code sizes and both
// ROM variants.
TEST_F(BestEncode, SameBytesOnAnyNumberOfThreadsAndNoiseUnderTheSound) {
  const std::vector<std::int16_t> v = signal16(5 * kBlock * 4 + 77, 9600);
  const Bytes wav = wav16(v, 9600);
  for (const char* type : {"1", "2"}) {
    for (const char* rom : {"6.11", "6.1"}) {
      SCOPED_TRACE(std::string(type) + " " + rom);
      const Outcome one = encode(wav, {type, rom}, 1);
      ASSERT_EQ(one.status, 0) << one.out;
      const std::size_t bits = type[0] == '1' ? 2 : 3;
      EXPECT_EQ(one.file.size(), kZvdHeaderSize + v.size() * bits / 8);
      EXPECT_EQ(one.file[10], type[0] - '0');
      for (const auto& [threads, unit] :
           {std::pair{2u, 2 * kBlock}, std::pair{5u, 3 * kBlock}, std::pair{3u, kBlock + 1},
            std::pair{16u, std::size_t{0}}}) {
        SCOPED_TRACE(threads);
        const Outcome many = encode(wav, {type, rom}, threads, unit);
        EXPECT_EQ(many.out, one.out);
        EXPECT_TRUE(many.file == one.file);
      }
      const auto comp = static_cast<std::uint8_t>(type[0] - '0');
      const std::vector<std::uint8_t> best = decode8(one.file, comp, std::stod(rom));
      reset_codec();
      testsupport::write_file(dir_.file("in.wav"), wav);
      testsupport::Argv argv({"voxmill", dir_.file("in.wav"), dir_.file("def"), type, rom});
      console::Capture capture;
      ASSERT_EQ(run(argv.argc(), argv.argv()), 0);
      const std::vector<std::uint8_t> plain =
          decode8(testsupport::read_file(dir_.file("DEF.ZVD")), comp, std::stod(rom));
      EXPECT_LT(upper_noise_db(v, best), upper_noise_db(v, plain) - 2.0);
      EXPECT_GT(snr_db(v, best), snr_db(v, plain) - 1.5);
    }
  }
}

// The rate at its exact ratio: 11025 Hz gives 9600/11025 of the frames, and 9650 Hz, which the
// design keeps, is converted too; only 9600 Hz is not.
TEST_F(BestEncode, EveryRateButTheCodecsIsConvertedAtItsExactRatio) {
  const struct {
    double rate;
    std::size_t frames;
    std::string message;
    std::size_t codes;
  } cases[] = {
      {11025, 11025, "\nResampling from 11025 Hz to 9600 Hz (11025 Bytes to 9600 Bytes)", 9600},
      {9650, 9650, "\nResampling from 9650 Hz to 9600 Hz (9650 Bytes to 9600 Bytes)", 9600},
      {8000, 1001, "\nResampling from 8000 Hz to 9600 Hz (1001 Bytes to 1201 Bytes)", 1201},
      {9600, 5000, "\nResampling not meaningful.", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const Outcome o = encode(wav16(signal16(c.frames, c.rate), c.rate), {"2"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(0, o.out.find("\nConverting")).substr(o.out.find("\nRes")), c.message);
    EXPECT_EQ(o.file.size(), kZvdHeaderSize + c.codes * 3 / 8);
  }
}

// The samples keep their precision and stereo is the mean of the channels: a 16-bit file whose
// channels are the same signal, and one whose channels are the signal plus and minus a second
// one, give the mono file's bytes; 8-bit samples are the 16-bit ones of their step.
TEST_F(BestEncode, StereoIsTheMeanOfTheChannelsAtFullPrecision) {
  const std::vector<std::int16_t> v = signal16(6000, 9600);
  const Bytes mono = encode(wav16(v, 9600), {"2"}).file;
  ASSERT_FALSE(mono.empty());
  EXPECT_TRUE(encode(wav16(v, 9600, &v), {"2"}).file == mono);
  std::vector<std::int16_t> plus(v.size());
  std::vector<std::int16_t> minus(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const int other = static_cast<int>((i * 37) % 2001) - 1000;
    plus[i] = static_cast<std::int16_t>(v[i] + other);
    minus[i] = static_cast<std::int16_t>(v[i] - other);
  }
  EXPECT_TRUE(encode(wav16(plus, 9600, &minus), {"2"}).file == mono);
  // Full precision: the 16-bit signal cut to 8 bits gives other codes.
  Bytes eight;
  std::vector<std::int16_t> steps(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    eight.push_back(static_cast<std::uint8_t>((v[i] >> 8) + 128));
    steps[i] = static_cast<std::int16_t>((v[i] >> 8) * 256);
  }
  const Bytes from8 = encode(testsupport::wav_file({1, 1, 9600, 1, 8}, eight), {"2"}).file;
  EXPECT_TRUE(from8 == encode(wav16(steps, 9600), {"2"}).file);
  EXPECT_FALSE(from8 == mono);
}

// --norm brings the loudest target to the level: a recording and the same at four times its
// level (above the level, so it is lowered) give one voice file, which differs from either
// without --norm, and whose decoding peaks near the level; --norm alone is --norm=-1.
TEST_F(BestEncode, NormBringsTheLoudestSampleToTheLevel) {
  std::vector<std::int16_t> quiet = signal16(20000, 9600);
  std::vector<std::int16_t> loud(quiet.size());
  for (std::size_t i = 0; i < quiet.size(); ++i) {
    quiet[i] = static_cast<std::int16_t>(quiet[i] * 8 / 13);  // peak about 8000
    loud[i] = static_cast<std::int16_t>(quiet[i] * 4);
  }
  const Bytes normed = encode(wav16(quiet, 9600), {"2"}, 0, 0, {"--norm"}).file;
  ASSERT_FALSE(normed.empty());
  EXPECT_TRUE(encode(wav16(loud, 9600), {"2"}, 0, 0, {"--norm"}).file == normed);
  EXPECT_TRUE(encode(wav16(quiet, 9600), {"2"}, 0, 0, {"--norm=-1"}).file == normed);
  EXPECT_FALSE(encode(wav16(quiet, 9600), {"2"}).file == normed);
  EXPECT_FALSE(encode(wav16(loud, 9600), {"2"}).file == normed);
  const struct {
    const char* option;
    double db;
  } levels[] = {{"--norm", -1}, {"--norm=-7", -7}, {"--norm=0", 0}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.option);
    const Bytes file = encode(wav16(quiet, 9600), {"2"}, 0, 0, {l.option}).file;
    const std::vector<std::uint8_t> out = decode8(file, 2, 6.11);
    int peak = 0;
    for (const std::uint8_t v : out) peak = std::max(peak, std::abs(v - 128));
    EXPECT_NEAR(20 * std::log10(peak / 128.0), l.db, 1.0);
  }
  // Silence has no level to bring anywhere, and stays silence.
  const Bytes silence(wav16(std::vector<std::int16_t>(5000, 0), 9600));
  EXPECT_TRUE(encode(silence, {"1"}, 0, 0, {"--norm"}).file == encode(silence, {"1"}).file);
}

// The gain in integers: the loudest target lies at the level to the unit, silence stays put,
// and each side of it is scaled alike.
TEST(PeakGain, IsTheLevelOverThePeak) {
  const struct {
    std::uint64_t peak;
    double db;
    TargetGain gain;
  } cases[] = {
      {0, -1, {1, 1}},
      {131072, 0, {131072, 131072}},
      {4000, -1, {116818, 4000}},  // 32768 × 10^(-1/20) × 4 = 116818.04
      {200000, -6, {65692, 200000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peak << " at " << c.db << " dB");
    const TargetGain g = peak_gain(c.peak, c.db);
    EXPECT_EQ(g.num, c.gain.num);
    EXPECT_EQ(g.den, c.gain.den);
  }
}

// What --norm refuses, before anything is read or created (status 1): a level that is no
// number of dB at most 0, and --norm where it changes nothing it could (without --best, or
// decoding). What it takes: any number of dB up to 0.
TEST_F(BestEncode, NormRefusesWhatIsNoLevelAndWhereItDoesNotApply) {
  const Bytes wav = wav16(signal16(3000, 9600), 9600);
  const std::string level = "\n--norm=%: the peak level is a number of dB, at most 0.";
  const std::string needs = "\n--norm goes with --best, for ConvType 1 and 2.";
  const struct {
    std::vector<std::string> args;  // after the program's name; "IN" the WAV file, "out" in it
    std::string message;            // "" when it converts
  } cases[] = {
      {{"--best", "--norm=1", "IN", "out", "2"}, "1"},
      {{"--best", "--norm=0.001", "IN", "out", "2"}, "0.001"},
      {{"--best", "--norm=abc", "IN", "out", "2"}, "abc"},
      {{"--best", "--norm=", "IN", "out", "2"}, "="},
      {{"--best", "--norm=-inf", "IN", "out", "2"}, "-inf"},
      {{"--best", "--norm=nan", "IN", "out", "2"}, "nan"},
      {{"--best", "--norm=-1dB", "IN", "out", "2"}, "-1dB"},
      {{"--best", "--norm= -1", "IN", "out", "2"}, " -1"},
      {{"--norm", "IN", "out", "2"}, needs},
      {{"--norm", "--best", "IN", "out", "0"}, needs},
      {{"--best", "--norm=-0", "IN", "out", "1"}, ""},
      {{"--best", "--norm=-20", "IN", "out", "2"}, ""},
      {{"--best", "--norm=-1e1", "IN", "out", "2"}, ""},
  };
  testsupport::write_file(dir_.file("in.wav"), wav);
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    reset_codec();
    reset_wav();
    reset_zvd();
    std::vector<std::string> all = {"voxmill"};
    for (const auto& a : c.args) {
      all.push_back(a == "IN" ? dir_.file("in.wav") : a == "out" ? dir_.file("out") : a);
    }
    testsupport::Argv argv(all);
    console::Capture capture;
    const int status = run(argv.argc(), argv.argv());
    const std::string out = capture.text();
    if (c.message.empty()) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_TRUE(testsupport::file_exists(dir_.file("OUT.ZVD")));
      ::unlink(dir_.file("OUT.ZVD").c_str());
      continue;
    }
    std::string expected = c.message;
    if (expected[0] != '\n') {
      expected = level;
      expected.replace(expected.find('%'), 1, c.message == "=" ? "" : c.message);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.substr(out.find("\n", 1) + 1), expected) << out;
    EXPECT_EQ(testsupport::list_dir(dir_.path()), std::vector<std::string>{"in.wav"});
  }
}

// A source on standard input is read twice from its unnamed copy in TMPDIR: the same voice file
// as from the file. Where no copy can be made, the run says so and the destination stays as
// it was.
TEST(BestEncodeProgram, NormReadsStandardInputTwiceFromItsCopy) {
  testsupport::TempDir dir;
  const std::string src = dir.file("in.wav");
  testsupport::write_file(src, wav16(signal16(30000, 44100), 44100));
  const std::vector<std::string> args = {"--best", "--norm=-3", "-", "-", "2"};
  const testsupport::RunResult from_file =
      testsupport::run_program(VOXMILL_BIN, {"--best", "--norm=-3", src, "-", "2"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  const char* path = src.c_str();
  const auto stdin_from_source = [path] {
    const int fd = ::open(path, O_RDONLY);
    ::dup2(fd, 0);
  };
  testsupport::RunOptions options;
  options.in_child = stdin_from_source;
  const testsupport::RunResult piped = testsupport::run_program(VOXMILL_BIN, args, options);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out == from_file.out);

  const std::string dst = dir.file("OLD.ZVD");
  testsupport::write_file(dst, Bytes{1, 2, 3});
  options.env_set = {"TMPDIR=" + dir.file("missing")};
  const testsupport::RunResult r = testsupport::run_program(
      VOXMILL_BIN, {"--best", "--norm", "-", dir.file("old"), "2"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(testprogram::messages(r), "\nCan't open \"-\".");
  EXPECT_EQ(testsupport::read_file(dst), (Bytes{1, 2, 3}));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The peak resident size in KiB of the built program run with `args`, its output thrown away;
// -1 when it does not end with status 0.
long peak_kib(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(VOXMILL_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// The memory stays that of a 9600 Hz source of the same length whatever the rate: from 10 Hz a
// frame makes 960 targets, and the targets are made as the search asks for them, not a read's
// worth at once.
#endif

TEST(BestEncodeProgram, LowRatesTakeTheMemoryOf9600Hz) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own memory hides the program's";
#else
  if (!testsupport::emulator().empty()) {
    GTEST_SKIP() << "under " << testsupport::emulator()
                 << " the peak memory is the emulator's, its translated code with it";
  }
  testsupport::TempDir dir;
  // Five minutes of sound at each rate.
  const struct {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
  } cases[] = {{"9600", 9600, 1}, {"10", 10, 1}, {"11", 11, 2}};
  std::vector<long> peaks;
  for (const auto& c : cases) {
    const std::size_t frames = std::size_t{300} * c.rate;
    const std::vector<std::int16_t> v = signal16(frames, 9600);
    const std::string src = dir.file(std::string("at") + c.name + ".wav");
    testsupport::write_file(src, wav16(v, c.rate, c.channels == 2 ? &v : nullptr));
    peaks.push_back(peak_kib({"--best", src, dir.file("out"), "2"}));
    ASSERT_GT(peaks.back(), 0) << c.name;
  }
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LT(peaks[i], peaks[0] + 3 * 1024) << "9600 Hz: " << peaks[0] << " KiB";
  }
#endif
}

}  // namespace
}  // namespace voxmill
