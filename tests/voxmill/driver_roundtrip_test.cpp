// WAV to voice file and back through the built program, with real speech and the external
// readers a user would open the result with.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bresenham.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "process.hpp"
#include "reference.hpp"
#include "tempdir.hpp"
#include "wav_loader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::run_program;

constexpr const char* kSentence =
    "The quick brown fox jumps over the lazy dog, and the voice modem records every word.";

// Signal-to-noise ratio of `out` against `ref` (both unsigned 8-bit, silence at 128), in dB.
double snr_db(const Bytes& ref, const Bytes& out) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const double s = ref[i] - 128.0;
    const double e = static_cast<double>(out[i]) - ref[i];
    signal += s * s;
    noise += e * e;
  }
  return 10 * std::log10(signal / noise);
}

// "Name : value" from the output of soxi or sndfile-info.
std::string field(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const std::size_t colon = text.find(':', at);
      const std::size_t end = text.find('\n', colon);
      std::string v = text.substr(colon + 1, end - colon - 1);
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(" \r") + 1);
      return v;
    }
    at += name.size();
  }
  return "";
}

class DriverRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    const auto r =
        run_program("/usr/bin/espeak-ng", {"-w", dir_->file("speech.wav"), std::string(kSentence)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The loader's output for the speech: the samples the encoder saw.
  static Bytes reference() {
    const Bytes file = testsupport::read_file(dir_->file("speech.wav"));
    voxmill::reset_wav();
    Bytes vdata;
    console::Capture cap;
    EXPECT_EQ(voxmill::load_samples(file, vdata), 0);
    return vdata;
  }

  static testsupport::RunResult voxmill_run(const std::vector<std::string>& args,
                                            std::vector<std::string> env = {}) {
    testsupport::RunOptions opt;
    opt.cwd = dir_->path();
    opt.env_set = std::move(env);
    opt.env_unset = {"WAVSAMPLERATE"};
    return run_program(VOXMILL_BIN, args, opt);
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* DriverRoundTrip::dir_ = nullptr;

TEST_F(DriverRoundTrip, SpeechSurvivesBothCodeSizesAtBothRates) {
  const Bytes ref = reference();
  ASSERT_GT(ref.size(), 9600u);  // more than a second of speech

  const struct {
    const char* type;
    const char* voice;
    double min_snr;  // dB; measured about 17.4 (3-bit) and 12.3 (2-bit)
  } sizes[] = {{"2", "V3", 14.0}, {"1", "V2", 9.0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.voice);
    auto r = voxmill_run({"speech.wav", s.voice, s.type});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.err.empty()) << r.err;
    const std::size_t bits = s.type[0] == '2' ? 3 : 2;
    EXPECT_EQ(testsupport::read_file(dir_->file(std::string(s.voice) + ".ZVD")).size(),
              16 + ref.size() * bits / 8);

    for (std::uint32_t rate : {9600u, 44100u}) {
      SCOPED_TRACE(rate);
      const std::string out = std::string(s.voice) + "_" + std::to_string(rate);
      r = voxmill_run({std::string(s.voice) + ".ZVD", out, "0"},
                      {"WAVSAMPLERATE=" + std::to_string(rate)});
      ASSERT_EQ(r.status, 0) << r.out;
      std::string upper = out;  // the destination name as the program rewrites it
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const std::string path = dir_->file(upper + ".WAV");
      const Bytes file = testsupport::read_file(path);
      ASSERT_GE(file.size(), voxmill::kWavHeaderSize);
      const voxmill::WAV_HD hd = voxmill::get_wav_header(file.data());
      const Bytes got(file.begin() + voxmill::kWavHeaderSize, file.end());

      // The decoded count is what the whole code bytes hold; the encoder drops the bits of an
      // incomplete last byte, so up to three samples of the input are missing at the end.
      const std::size_t codes = (ref.size() * bits / 8) * 8 / bits;
      Bytes expected_ref(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(codes));
      if (rate != 9600) {
        Bytes resampled(codes * rate / 9600);
        voxmill::bresenham(resampled.data(), static_cast<std::uint32_t>(resampled.size()),
                           expected_ref.data(), static_cast<std::uint32_t>(expected_ref.size()));
        expected_ref = resampled;
      }
      ASSERT_EQ(got.size(), expected_ref.size());
      EXPECT_EQ(hd.data_length, got.size());
      EXPECT_EQ(hd.main_length, got.size() + 36);

      // What the readers make of the file.
      const auto soxi_rate = run_program("/usr/bin/soxi", {"-r", path});
      EXPECT_EQ(soxi_rate.status, 0) << soxi_rate.err;
      EXPECT_EQ(soxi_rate.out, std::to_string(rate) + "\n");
      EXPECT_EQ(run_program("/usr/bin/soxi", {"-c", path}).out, "1\n");
      EXPECT_EQ(run_program("/usr/bin/soxi", {"-s", path}).out, std::to_string(got.size()) + "\n");
      const auto info = run_program("/usr/bin/sndfile-info", {path});
      EXPECT_EQ(info.status, 0) << info.err;
      EXPECT_EQ(field(info.out, "Sample Rate"), std::to_string(rate));
      EXPECT_EQ(field(info.out, "Channels"), "1");
      EXPECT_EQ(field(info.out, "Frames"), std::to_string(got.size()));

      const double snr = snr_db(expected_ref, got);
      std::printf("SNR %s-bit round trip at %u Hz: %.2f dB (%zu samples)\n", bits == 3 ? "3" : "2",
                  rate, snr, got.size());
      RecordProperty(std::string("snr_") + (bits == 3 ? "3" : "2") + "bit_" + std::to_string(rate),
                     std::to_string(snr));
      EXPECT_GT(snr, s.min_snr);
    }
  }
}

}  // namespace
