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

#include "process.hpp"
#include "program.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using testsupport::WavLayout;

using testprogram::file_size;
using testprogram::kBanner;
using testprogram::sparse_file;

// The program without an alarm: a gigabyte takes its time.
testsupport::RunResult voxmill(const std::vector<std::string>& args) {
  return testprogram::run(args, "", 0);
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
