// A voice file of more than 2^30 codes is decoded into a WAV file of a gigabyte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "input_file.hpp"
#include "memory_file.hpp"
#include "output_file.hpp"
#include "process.hpp"
#include "program.hpp"
#include "tempdir.hpp"
#include "wav_loader.hpp"
#include "wavfile.hpp"
#include "zvd.hpp"

namespace {

using testsupport::WavLayout;

using testprogram::file_size;
using testprogram::kBanner;
using testprogram::sparse_file;

// The program without an alarm: a gigabyte takes its time.
testsupport::RunResult voxmill(const std::vector<std::string>& args) {
  return testprogram::run(args, "", 0);
}

TEST(DecodeLargeFiles, VoiceFileOfMoreThanTwoToTheThirtyCodesIsDecodedAt9600Hz) {
  // 2^28 + 1 bytes of 2-bit codes are 2^30 + 4 codes: at 9600 Hz they go into the WAV file as
  // they are, as far as its 32-bit length fields reach.
  testsupport::TempDir dir;
  const std::string src = dir.file("big.zvd");
  const std::uint64_t code_bytes = (std::uint64_t{1} << 28) + 1;
  const std::uint64_t n = 4 * code_bytes;
  const auto head = testsupport::signal_bytes(4096);
  sparse_file(src, testsupport::zvd_file(1, head), 16 + code_bytes);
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
    const auto file = testsupport::zvd_file(1, head);
    voxmill::InputFile in;
    in.adopt(testsupport::memory_source(file), "small");
    testsupport::MemoryFile memory;
    {
      voxmill::OutputFile into(memory.fd());
      std::string fn = "small";
      ASSERT_EQ(voxmill::zvd2wav(fn, in, 9600, into), 0);
    }
    small = memory.bytes();
  }
  EXPECT_TRUE(std::equal(small.begin() + 44, small.end(), start.begin() + 44));
}

}  // namespace
