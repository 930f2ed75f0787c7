// A WAV file of two gigabytes (sparse): its sizes must not overflow on the way through reduction
// and rate conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/wavfile.hpp"

namespace {

using testsupport::WavLayout;

const std::string kBanner = "\nVOXMILL v0.00c, May 27 1997\n";

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A file of `header` followed by zero bytes up to `size` bytes, taking no disk space.
void sparse_file(const std::string& path, const std::vector<std::uint8_t>& header,
                 std::uint64_t size) {
  testsupport::write_file(path, header);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

testsupport::RunResult voxmill(const std::vector<std::string>& args) {
  testsupport::RunOptions options;
  options.env_unset = {"WAVSAMPLERATE"};
  return testsupport::run_program(VOXMILL_BIN, args, options);
}

TEST(WavLoaderLargeFiles, TwoGigabyteWavFileIsConvertedWithoutOverflow) {
  testsupport::TempDir dir;
  const std::string src = dir.file("big.wav");
  const std::uint64_t area = std::uint64_t{1} << 31;
  sparse_file(src, testsupport::wav_header(WavLayout{1, 2, 44100, 2, 16}, 0), 44 + area);
  const std::uint64_t frames = area / 4;
  const std::uint64_t samples = frames * 960 / 4410;  // 116869858
  const auto r = voxmill({src, dir.file("out"), "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, kBanner + "\nResampling from 44100 Hz to 9600 Hz (" + std::to_string(frames) +
                       " Bytes to " + std::to_string(samples) + " Bytes)\nConverting " + src +
                       " to " + dir.file("OUT.ZVD") + "\nConverting to ADPCM ... ");
  EXPECT_EQ(file_size(dir.file("OUT.ZVD")), 16 + samples * 3 / 8);
}

}  // namespace
