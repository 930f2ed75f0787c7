#include "soxr_rate.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "process.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace voxmill {
namespace {

// Everything a converter from `in_rate` to `out_rate` makes of `input`, fed `piece` samples at
// a time; with `most`, pulled at most that many at a time instead of fed.
std::vector<float> convert(double in_rate, double out_rate, const std::vector<float>& input,
                           std::size_t piece, std::size_t most = 0) {
  const auto count =
      static_cast<std::uint64_t>(static_cast<double>(input.size()) * out_rate / in_rate);
  SoxrRate rate(in_rate, out_rate, count);
  std::vector<float> out;
  auto take = [&out](const float* p, std::size_t k) {
    out.insert(out.end(), p, p + k);
    return true;
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t k = std::min(piece, input.size() - at);
    const bool end = at + k == input.size();
    if (most == 0) {
      EXPECT_TRUE(rate.feed(input.data() + at, k, end, take));
      continue;
    }
    const float* in = input.data() + at;
    std::size_t n = k;
    const float* p = nullptr;
    // pull sets p: called first, not as an argument beside it (their order is unspecified).
    while (n > 0) {
      const std::size_t made = rate.pull(in, n, false, p, most);
      take(p, made);
    }
    if (!end) continue;
    while (const std::size_t made = rate.pull(in, n, true, p, most)) {
      EXPECT_LE(made, most);
      take(p, made);
    }
  }
  EXPECT_EQ(out.size(), count);
  return out;
}

// The output is the stream's, whatever the pieces it is fed in or taken out in: the readers
// cut their pieces to suit their memory, and the converter cuts them again for libsoxr, and
// neither may change a sample.
TEST(SoxrRate, TheSamplesDoNotDependOnThePiecesTheInputComesIn) {
  ASSERT_TRUE(soxr_loaded());
  const struct {
    double in_rate;
    double out_rate;
    std::size_t samples;
  } cases[] = {{44100, 9600, 100000}, {10, 9600, 300}, {9600, 44100, 60000}, {9600, 1, 50000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " Hz to " << c.out_rate << " Hz");
    std::vector<float> input(c.samples);
    for (std::size_t i = 0; i < input.size(); ++i) {
      input[i] = static_cast<float>(
          std::lrint(20000 * std::sin(0.001 * static_cast<double>(i * i % 100003))));
    }
    const std::vector<float> whole = convert(c.in_rate, c.out_rate, input, input.size());
    const struct {
      std::size_t piece;
      std::size_t most;  // 0: fed
    } ways[] = {{1, 0}, {7, 0}, {SoxrRate::kIn + 1, 0}, {8, 1000}, {input.size(), 37}};
    for (const auto& w : ways) {
      SCOPED_TRACE(testing::Message() << w.piece << " in, " << w.most << " out");
      const std::vector<float> cut = convert(c.in_rate, c.out_rate, input, w.piece, w.most);
      ASSERT_EQ(cut.size(), whole.size());
      EXPECT_EQ(std::memcmp(cut.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
}

// libsoxr does not check all of its allocations, so memory running out inside it would end
// the run with SIGSEGV and leave the hidden output behind. Under address-space limits rising
// in steps of 64 KiB from below the program's start, every --best run that gets as far as its
// banner either runs out of memory with "Out of memory.", status 3 and nothing left but the
// source, or converts the file. Just above the banner's needs the library itself cannot be
// mapped: that is "Can't load", with status 3 all the same. At the very edge the C++ runtime itself
// may find no memory to raise the exception with and abort (status 134, its own words on standard
// error).
TEST(SoxrRateProgram, RunningOutOfMemoryAroundLibsoxrEndsWithStatus3) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
  const std::string unusable = testsupport::address_space_limits_unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  using testsupport::WavLayout;
  const struct {
    const char* name;
    std::vector<std::uint8_t> source;
    const char* conv_type;
    const char* rate;  // WAVSAMPLERATE
    const char* output;
  } cases[] = {
      {"16-bit stereo at 44100 Hz to 3-bit codes",
       testsupport::wav_file(WavLayout{1, 2, 44100, 2, 16}, testsupport::signal_bytes(400000)), "2",
       "", "OUT.ZVD"},
      {"8-bit mono at 10 Hz to 2-bit codes",
       testsupport::wav_file(WavLayout{1, 1, 10, 1, 8}, testsupport::signal_bytes(100)), "1", "",
       "OUT.ZVD"},
      {"3-bit codes to 44100 Hz", testsupport::zvd_file(2, testsupport::signal_bytes(20000)), "0",
       "44100", "OUT.WAV"},
      {"2-bit codes to 1 Hz", testsupport::zvd_file(1, testsupport::signal_bytes(20000)), "0", "1",
       "OUT.WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string src = dir.file("source");
    testsupport::write_file(src, c.source);
    int out_of_memory = 0;
    bool converted = false;
    for (rlim_t limit = 1 << 20; limit < (rlim_t{256} << 20) && !converted; limit += 1 << 16) {
      testsupport::RunOptions options;
      options.env_set = {std::string("WAVSAMPLERATE=") + c.rate};
      if (*c.rate == '\0') options.env_unset = {"WAVSAMPLERATE"};
      options.in_child = [limit] {
        const rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_AS, &lim);
      };
      const testsupport::RunResult r = testsupport::run_program(
          VOXMILL_BIN, {"--best", src, dir.file("out"), c.conv_type}, options);
      if (r.out.find("\nVOXMILL") != 0) continue;  // the program could not even start
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      if (r.status == 0) {
        converted = true;
        EXPECT_TRUE(testsupport::file_exists(dir.file(c.output)));
        continue;
      }
      EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"source"});
      if (r.status == 128 + SIGABRT && r.err.find("terminate called") != std::string::npos)
        continue;
      ++out_of_memory;
      EXPECT_EQ(r.status, 3) << r.out;
      const std::string oom = "\nOut of memory.";
      const std::string cant_load = "\nCan't load libsoxr.so.0, which --best needs.";
      auto ends_with = [&r](const std::string& s) {
        return r.out.size() >= s.size() && r.out.compare(r.out.size() - s.size(), s.size(), s) == 0;
      };
      EXPECT_TRUE(ends_with(oom) || ends_with(cant_load)) << r.out;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_GT(out_of_memory, 0);
    EXPECT_TRUE(converted);
  }
#endif
}

}  // namespace
}  // namespace voxmill
