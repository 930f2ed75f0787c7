// The driver when memory runs out: every allocation of a small encoding and decoding run failing
// in turn must end the run with "\nOut of memory." and status 3, and leave no output file
// behind. The allocation hook replaces the global operator new, so this test has an executable
// of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "in_process.hpp"
#include "process.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using testsupport::WavLayout;

struct Case {
  const char* name;
  std::vector<std::uint8_t> source;
  const char* conv_type;
  const char* rate;  // WAVSAMPLERATE, or null for none
  const char* output;
  bool best = false;  // --best
};

std::vector<Case> cases() {
  return {
      {"16-bit stereo at 8000 Hz to 2-bit codes",
       testsupport::wav_file(WavLayout{1, 2, 8000, 2, 16}, testsupport::signal_bytes(4000)), "1",
       nullptr, "OUT.ZVD"},
      {"8-bit mono at 11025 Hz to 3-bit codes",
       testsupport::wav_file(WavLayout{1, 1, 11025, 1, 8}, testsupport::signal_bytes(3000)), "2",
       nullptr, "OUT.ZVD"},
      {"8-bit stereo at 9600 Hz to 3-bit codes",
       testsupport::wav_file(WavLayout{1, 2, 9600, 1, 8}, testsupport::signal_bytes(3000)), "2",
       nullptr, "OUT.ZVD"},
      {"3-bit codes to 9600 Hz", testsupport::zvd_file(2, testsupport::signal_bytes(1000)), "0",
       nullptr, "OUT.WAV"},
      {"2-bit codes to 44100 Hz", testsupport::zvd_file(1, testsupport::signal_bytes(700)), "0",
       "44100", "OUT.WAV"},
      {"3-bit codes to 4000 Hz", testsupport::zvd_file(2, testsupport::signal_bytes(1001)), "0",
       "4000", "OUT.WAV"},
      {"--best, 16-bit stereo at 8000 Hz to 2-bit codes",
       testsupport::wav_file(WavLayout{1, 2, 8000, 2, 16}, testsupport::signal_bytes(4000)), "1",
       nullptr, "OUT.ZVD", true},
      {"--best, 8-bit mono at 9600 Hz to 3-bit codes",
       testsupport::wav_file(WavLayout{1, 1, 9600, 1, 8}, testsupport::signal_bytes(3000)), "2",
       nullptr, "OUT.ZVD", true},
      {"--best, 2-bit codes to 44100 Hz", testsupport::zvd_file(1, testsupport::signal_bytes(700)),
       "0", "44100", "OUT.WAV", true},
  };
}

TEST(DriverAlloc, EveryAllocationOfARunFailingInTurnEndsInOutOfMemory) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string src = dir.file("source");
    testsupport::write_file(src, c.source);
    if (c.rate != nullptr) {
      ::setenv("WAVSAMPLERATE", c.rate, 1);
    } else {
      ::unsetenv("WAVSAMPLERATE");
    }
    std::vector<std::string> args = {src, dir.file("out"), c.conv_type};
    if (c.best) args.insert(args.begin(), "--best");

    // The run without a fault: it must succeed, or the faults below prove nothing.
    const auto clean = testsupport::run_voxmill_in_process(args);
    ASSERT_EQ(clean.status, 0) << clean.out;
    ASSERT_TRUE(testsupport::file_exists(dir.file(c.output))) << clean.out;
    ::unlink(dir.file(c.output).c_str());

    std::uint64_t index = 0;
    for (;; ++index) {
      ASSERT_LT(index, 100000u) << "the run never stopped allocating";
      const auto r = testsupport::run_voxmill_in_process(
          args, [index] { allochook::fail_at(index); }, [] { allochook::disarm(); });
      const bool fired = allochook::fired();
      if (!fired) {
        // Past the last allocation: an ordinary, complete run.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, clean.out);
        break;
      }
      const std::string oom = "\nOut of memory.";
      const auto left = testsupport::list_dir(dir.path());
      const bool ok = r.status == 3 && r.out.size() >= oom.size() &&
                      r.out.compare(r.out.size() - oom.size(), oom.size(), oom) == 0 &&
                      left == std::vector<std::string>{"source"};
      EXPECT_TRUE(ok) << "allocation " << index << ": status " << r.status << ", output "
                      << ::testing::PrintToString(r.out) << ", files "
                      << ::testing::PrintToString(left);
      ::unlink(dir.file(c.output).c_str());
    }
    EXPECT_GT(index, 0u) << "the run allocated nothing";
    std::printf("[ info ] %s: %llu allocations\n", c.name, static_cast<unsigned long long>(index));
  }
  ::unsetenv("WAVSAMPLERATE");
}

}  // namespace
