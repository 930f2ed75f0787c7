// Files of one and two gigabytes: the sizes of a sparse 2 GB WAV file must not overflow on the
// way through reduction and rate conversion; a voice file of more than 2^30 codes is decoded
// into a WAV file of a gigabyte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "tests/robustness/fixtures.hpp"
#include "tests/support/pidns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/decode.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/wav.hpp"
#include "voxmill/zvd.hpp"

namespace {

using robustness::WavLayout;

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

TEST(LargeFiles, TwoGigabyteWavFileIsConvertedWithoutOverflow) {
  testsupport::TempDir dir;
  const std::string src = dir.file("big.wav");
  const std::uint64_t area = std::uint64_t{1} << 31;
  sparse_file(src, robustness::wav_header(WavLayout{1, 2, 44100, 2, 16}, 0), 44 + area);
  const std::uint64_t frames = area / 4;
  const std::uint64_t samples = frames * 960 / 4410;  // 116869858
  const auto r = voxmill({src, dir.file("out"), "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, kBanner + "\nResampling from 44100 Hz to 9600 Hz (" + std::to_string(frames) +
                       " Bytes to " + std::to_string(samples) + " Bytes)\nConverting " + src +
                       " to " + dir.file("OUT.ZVD") + "\nConverting to ADPCM ... ");
  EXPECT_EQ(file_size(dir.file("OUT.ZVD")), 16 + samples * 3 / 8);
}

TEST(LargeFiles, VoiceFileOfMoreThanTwoToTheThirtyCodesIsDecodedAt9600Hz) {
  // 2^28 + 1 bytes of 2-bit codes are 2^30 + 4 codes: at 9600 Hz they go into the WAV file as
  // they are, as far as its 32-bit length fields reach.
  testsupport::TempDir dir;
  const std::string src = dir.file("big.zvd");
  const std::uint64_t code_bytes = (std::uint64_t{1} << 28) + 1;
  const std::uint64_t n = 4 * code_bytes;
  const auto head = robustness::signal_bytes(4096);
  sparse_file(src, robustness::zvd_file(1, head), 16 + code_bytes);
  const auto r = voxmill({src, dir.file("out"), "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, kBanner + "\nConverting " + src + " to " + dir.file("OUT.WAV"));
  const std::string out = dir.file("OUT.WAV");
  ASSERT_EQ(file_size(out), 44 + n);
  std::vector<std::uint8_t> start(44 + 16384);
  std::FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(start.data(), 1, start.size(), f), start.size());
  std::fclose(f);
  EXPECT_EQ(bytes::get_u32le(start.data() + 4), n + 36);
  EXPECT_EQ(bytes::get_u32le(start.data() + 24), 9600u);
  EXPECT_EQ(bytes::get_u32le(start.data() + 40), n);
  // The samples begin as the same codes decode in a small file.
  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  std::vector<std::uint8_t> small;
  {
    console::Capture quiet;
    const auto file = robustness::zvd_file(1, head);
    voxmill::InputFile in;
    in.open_memory(file.data(), file.size(), "small");
    voxmill::OutputFile into(&small);
    std::string fn = "small";
    ASSERT_EQ(voxmill::zvd2wav(fn, in, 9600, into), 0);
  }
  EXPECT_TRUE(std::equal(small.begin() + 44, small.end(), start.begin() + 44));
}

}  // namespace
