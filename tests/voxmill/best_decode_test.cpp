#include "best_decode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "argv.hpp"
#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "driver.hpp"
#include "noise.hpp"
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

class BestDecode : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("WAVSAMPLERATE"); }

  // The driver in this process: `args` after the program's name, at `rate` (none: unset).
  int run_driver(std::vector<std::string> args, const char* rate = nullptr) {
    reset_codec();
    reset_wav();
    reset_zvd();
    if (rate != nullptr) {
      ::setenv("WAVSAMPLERATE", rate, 1);
    } else {
      ::unsetenv("WAVSAMPLERATE");
    }
    args.insert(args.begin(), "voxmill");
    testsupport::Argv argv(std::move(args));
    console::Capture capture;
    const int status = run(argv.argc(), argv.argv());
    out_ = capture.text();
    return status;
  }

  // A voice file of the design's 3-bit encoding of a 1000 Hz tone at 9600 Hz, `seconds` long.
  std::string tone_file(int seconds) {
    Bytes samples;
    for (int i = 0; i < 9600 * seconds; ++i) {
      samples.push_back(
          static_cast<std::uint8_t>(128 + std::lrint(90 * std::sin(2 * M_PI * 1000 * i / 9600.0))));
    }
    testsupport::write_file(dir_.file("tone.wav"), testsupport::wav_file({}, samples));
    EXPECT_EQ(run_driver({dir_.file("tone.wav"), dir_.file("tone"), "2"}), 0);
    return dir_.file("TONE.ZVD");
  }

  testsupport::TempDir dir_;
  std::string out_;
};

// The samples of a 16-bit mono WAV file, after checking its header says so at `rate`.
std::vector<double> samples16(const Bytes& f, std::uint32_t rate) {
  const WAV_HD hd = get_wav_header(f.data());
  EXPECT_EQ(hd.sample_fq, rate);
  EXPECT_EQ(hd.byte_p_sec, 2 * rate);
  EXPECT_EQ(hd.byte_p_spl, 2);
  EXPECT_EQ(hd.bit_p_spl, 16);
  EXPECT_EQ(hd.modus, 1);
  EXPECT_EQ(hd.data_length, f.size() - kWavHeaderSize);
  EXPECT_EQ(hd.main_length, f.size() - 8);
  std::vector<double> v;
  for (std::size_t i = kWavHeaderSize; i + 1 < f.size(); i += 2) {
    v.push_back(static_cast<std::int16_t>(bytes::get_u16le(f.data() + i)));
  }
  return v;
}

// The level in dB of the component at `freq` Hz of the one second of `v` from `from` (a whole
// number of cycles of every frequency asked for, so nothing leaks into the others).
double level_db(const std::vector<double>& v, std::size_t from, double rate, double freq) {
  std::complex<double> sum = 0;
  const auto n = static_cast<std::size_t>(rate);
  for (std::size_t i = 0; i < n; ++i) {
    sum += v[from + i] * std::polar(1.0, -2 * M_PI * freq * static_cast<double>(i) / rate);
  }
  return 20 * std::log10(std::abs(sum) / static_cast<double>(n) + 1e-12);
}

// 16-bit samples from the decoder's estimates, at 9600 Hz as they are.
TEST_F(BestDecode, WritesTheDecodersEstimatesAs16BitSamples) {
  testsupport::Noise noise(5);
  Bytes codes(3001);
  for (auto& c : codes) c = static_cast<std::uint8_t>(noise.next() >> 24);
  for (const std::uint16_t comp : {1, 2}) {
    SCOPED_TRACE(comp);
    testsupport::write_file(dir_.file("in.zvd"), testsupport::zvd_file(comp, codes));
    ASSERT_EQ(run_driver({"--best", dir_.file("in.zvd"), dir_.file("out"), "0"}), 0);
    EXPECT_EQ(out_.substr(out_.find("\nConverting")),
              "\nConverting " + dir_.file("in.zvd") + " to " + dir_.file("OUT.WAV"));
    const std::vector<double> got = samples16(testsupport::read_file(dir_.file("OUT.WAV")), 9600);
    reset_codec();
    start_codec(static_cast<std::uint8_t>(comp));
    Bytes cut(codes.size() * 4);
    cut.resize(cut_codes(static_cast<std::uint8_t>(comp), codes.data(), codes.size(), cut.data()));
    ASSERT_EQ(got.size(), cut.size());
    std::vector<std::int32_t> est(cut.size());
    CodecState s = start_state();
    decode_estimates(codec_setup(), s, cut.data(), cut.size(), est.data());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], sample16_of(est[i])) << i;
  }
  // The limits, and the step the design's decoder plays as silence (estimates 0..63), which
  // is silence here too; its neighbours keep their full precision.
  const struct {
    std::int32_t est;
    std::int16_t sample;
  } cases[] = {{32, 0},         {0, 0},        {63, 0},           {64, 128},      {-1, -132},
               {100000, 32636}, {8191, 32636}, {-100000, -32768}, {-8192, -32768}};
  for (const auto& c : cases) EXPECT_EQ(sample16_of(c.est), c.sample) << c.est;
}

// Digital silence encoded with --best, whatever its rate and layout, decodes with --best to
// digital silence, at 9600 Hz and through the rate converter alike.
TEST_F(BestDecode, DigitalSilenceStaysDigitalSilence) {
  for (const std::uint16_t channels : {1, 2}) {
    for (const std::uint32_t rate : {9600u, 44100u}) {
      const Bytes zeros(static_cast<std::size_t>(rate) * 3 * channels * 2, 0);
      testsupport::write_file(dir_.file("silence.wav"),
                              testsupport::wav_file({1, channels, rate, 2, 16}, zeros));
      for (const char* type : {"1", "2"}) {
        ASSERT_EQ(run_driver({"--best", dir_.file("silence.wav"), dir_.file("s"), type}), 0);
        for (const char* to : {"9600", "44100", "8000"}) {
          SCOPED_TRACE(testing::Message() << channels << " channels at " << rate << " Hz, type "
                                          << type << ", decoded at " << to);
          ASSERT_EQ(run_driver({"--best", dir_.file("S.ZVD"), dir_.file("d"), "0"}, to), 0);
          const std::vector<double> v = samples16(testsupport::read_file(dir_.file("D.WAV")),
                                                  static_cast<std::uint32_t>(std::stoul(to)));
          ASSERT_FALSE(v.empty());
          EXPECT_EQ(std::count(v.begin(), v.end(), 0.0), static_cast<std::ptrdiff_t>(v.size()));
        }
      }
    }
  }
}

// At 44100 Hz the tone keeps its level within 1 dB of the 9600 Hz decoding, and its images
// (9600 Hz minus and plus the tone) lie at least 60 dB below it; the default's repeated
// samples leave them far above that.
TEST_F(BestDecode, OtherRatesThroughLibsoxrWithoutImages) {
  const std::string zvd = tone_file(3);
  ASSERT_EQ(run_driver({"--best", zvd, dir_.file("at96"), "0"}), 0);
  const std::vector<double> at96 = samples16(testsupport::read_file(dir_.file("AT96.WAV")), 9600);
  ASSERT_EQ(run_driver({"--best", zvd, dir_.file("at441"), "0"}, "44100"), 0);
  EXPECT_NE(out_.find("\nResampling from 9600 Hz to 44100 Hz (28800 Bytes to 132300 Bytes)"),
            std::string::npos);
  const std::vector<double> at441 =
      samples16(testsupport::read_file(dir_.file("AT441.WAV")), 44100);
  ASSERT_EQ(at441.size(), 132300u);
  const double tone = level_db(at441, 44100, 44100, 1000);
  EXPECT_NEAR(tone, level_db(at96, 9600, 9600, 1000), 1.0);
  for (const double image : {8600.0, 10600.0, 18200.0, 20200.0}) {
    SCOPED_TRACE(image);
    EXPECT_LT(level_db(at441, 44100, 44100, image), tone - 60);
  }
  ASSERT_EQ(run_driver({zvd, dir_.file("plain"), "0"}, "44100"), 0);
  const Bytes plain = testsupport::read_file(dir_.file("PLAIN.WAV"));
  std::vector<double> v;
  for (std::size_t i = kWavHeaderSize; i < plain.size(); ++i) v.push_back((plain[i] - 128) * 256.0);
  EXPECT_GT(level_db(v, 44100, 44100, 8600), level_db(v, 44100, 44100, 1000) - 30);
}

// A voice file at full scale (a square wave from 0 to 255, which drives the estimate to its
// limits) decoded at 44100 Hz: the converter overshoots the limits at each edge, and those
// samples are clipped to the 16-bit range, never wrapped to the other end of it.
TEST_F(BestDecode, FullScaleAt44100HzIsClippedNotWrapped) {
  Bytes square;
  for (int i = 0; i < 2 * 9600; ++i) square.push_back(i / 16 % 2 == 0 ? 0 : 255);
  testsupport::write_file(dir_.file("square.wav"), testsupport::wav_file({}, square));
  ASSERT_EQ(run_driver({dir_.file("square.wav"), dir_.file("square"), "2"}), 0);
  ASSERT_EQ(run_driver({"--best", dir_.file("SQUARE.ZVD"), dir_.file("out"), "0"}, "44100"), 0);
  const std::vector<double> v = samples16(testsupport::read_file(dir_.file("OUT.WAV")), 44100);
  ASSERT_EQ(v.size(), 88200u);
  std::size_t at_limits = 0;
  std::size_t wrapped = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    at_limits += v[i] == 32767 || v[i] == -32768 ? 1 : 0;
    wrapped += std::abs(v[i] - v[i - 1]) > 49152 ? 1 : 0;
  }
  EXPECT_GT(at_limits, 1000u) << "the file does not reach full scale";
  EXPECT_EQ(wrapped, 0u);
}

// The 16-bit file's lengths hold half the samples of an 8-bit one: a count past them is refused
// from the size alone, as too many at 9600 Hz and as a rate not usable where the converter
// would make too many, though the 8-bit decoding takes both. Sparse files: should the limit
// fail, the write stops at a file-size limit instead of filling the disk.
TEST(BestDecodeProgram, CountsPastThe16BitLengthsAreRefused) {
  const struct {
    std::uint16_t comp;
    std::uint64_t code_bytes;
    const char* rate;
    int status;
    std::string message;  // after "\nConverting NAME"; "@" stands for " to " and the destination
  } cases[] = {
      // 2147483632 codes, three more than a 16-bit file holds.
      {1, 536870908, "", 4, " to NOTHING, because 2147483632 samples are too many"},
      {2, 805306362, "", 4, " to NOTHING, because 2147483632 samples are too many"},
      // 1073741816 codes give 2147483632 samples at twice the rate.
      {1, 268435454, "19200", 1, "@\nOutput rate 19200 Hz not usable for 1073741816 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::TempDir dir;
    const std::string src = dir.file("big.zvd");
    testprogram::sparse_file(src, testsupport::zvd_file(c.comp, {}), 16 + c.code_bytes);
    testsupport::RunOptions options;
    if (*c.rate == '\0') {
      options.env_unset = {"WAVSAMPLERATE"};
    } else {
      options.env_set = {std::string("WAVSAMPLERATE=") + c.rate};
    }
    options.in_child = testsupport::limit_file_size(1 << 20);
    for (const bool best : {false, true}) {
      SCOPED_TRACE(best ? "--best" : "without --best");
      std::vector<std::string> args = {src, dir.file("out"), "0"};
      if (!best) {
        // The 8-bit decoding takes the count: only its refusal of a write past the file-size
        // limit ends it.
        const testsupport::RunResult r = testsupport::run_program(VOXMILL_BIN, args, options);
        EXPECT_EQ(r.status, 3) << r.out;
        continue;
      }
      args.insert(args.begin(), "--best");
      const testsupport::RunResult r = testsupport::run_program(VOXMILL_BIN, args, options);
      EXPECT_EQ(r.status, c.status) << r.out;
      std::string expected = c.message;
      if (expected[0] == '@') expected = " to " + dir.file("OUT.WAV") + expected.substr(1);
      EXPECT_EQ(testprogram::messages(r), "\nConverting " + src + expected);
      EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"big.zvd"});
    }
  }
}

// A file that --best encoded plays through --best's own decoder no worse than through the
// design's: the search keeps the estimate, which this decoder plays, at the sound instead of
// letting it drift inside the 8-bit step that the design's decoder plays.
TEST_F(BestDecode, BestFilesPlayNoWorseThanThroughTheDesignsDecoder) {
  testsupport::Noise noise(9);
  std::vector<double> v(9600 * 4);
  Bytes pcm;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / 9600;
    const double pitch = 2 * M_PI * (120 + 30 * std::sin(1.3 * t)) * t;
    const double loud = 0.5 - 0.5 * std::cos(2 * M_PI * 3 * t);
    v[i] = std::round(loud * (6000 * std::sin(pitch) + 2500 * std::sin(3 * pitch + 0.4) +
                              900 * std::sin(11 * pitch + 1.0)) +
                      static_cast<double>(noise.next() >> 24) - 128);
    const auto s16 = static_cast<std::uint16_t>(static_cast<std::int16_t>(v[i]));
    pcm.push_back(static_cast<std::uint8_t>(s16 & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(s16 >> 8));
  }
  testsupport::write_file(dir_.file("in.wav"), testsupport::wav_file({1, 1, 9600, 2, 16}, pcm));
  auto snr = [&](const std::vector<double>& out) {
    double sig = 0;
    double err = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      sig += v[i] * v[i];
      err += (out[i] - v[i]) * (out[i] - v[i]);
    }
    return 10 * std::log10(sig / err);
  };
  for (const char* type : {"1", "2"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(run_driver({"--best", dir_.file("in.wav"), dir_.file("b"), type}), 0);
    ASSERT_EQ(run_driver({"--best", dir_.file("B.ZVD"), dir_.file("full"), "0"}), 0);
    ASSERT_EQ(run_driver({dir_.file("B.ZVD"), dir_.file("design"), "0"}), 0);
    const std::vector<double> full = samples16(testsupport::read_file(dir_.file("FULL.WAV")), 9600);
    const Bytes design = testsupport::read_file(dir_.file("DESIGN.WAV"));
    std::vector<double> eight;
    for (std::size_t i = kWavHeaderSize; i < design.size(); ++i) {
      eight.push_back((design[i] - 128) * 256.0);
    }
    ASSERT_EQ(full.size(), v.size());
    ASSERT_EQ(eight.size(), v.size());
    EXPECT_GT(snr(full), snr(eight) - 0.25);
  }
}

}  // namespace
}  // namespace voxmill
