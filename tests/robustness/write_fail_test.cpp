// Every write of voxmill's output failing in turn, in the real program: a file-size limit in the
// child (which the program meets with a failed write, EFBIG, since it ignores SIGXFSZ) cuts the
// output at every byte of the header and the data; a seccomp filter fails the write of
// each length field of a WAV file alone; a destination that is a full device fails every write.
// Each must end with "\nCan't write \"NAME\".", status 3, and no incomplete file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/wavfile.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::WavLayout;

using testsupport::limit_file_size;

using testsupport::fail_write_at;

struct Conversion {
  const char* name;
  std::vector<std::uint8_t> source;
  const char* conv_type;
  const char* output;  // the rewritten destination name
};

RunResult convert(const testsupport::TempDir& dir, const Conversion& c,
                  std::function<void()> in_child = {}) {
  RunOptions options;
  options.env_unset = {"WAVSAMPLERATE"};
  options.in_child = std::move(in_child);
  return testsupport::run_program(VOXMILL_BIN, {dir.file("source"), dir.file("out"), c.conv_type},
                                  options);
}

void expect_write_failure(const testsupport::TempDir& dir, const Conversion& c,
                          const RunResult& r) {
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::string message = "\nCan't write \"" + dir.file(c.output) + "\".";
  EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"source"});
}

std::vector<Conversion> small_conversions() {
  return {
      {"encoding to 2-bit codes",
       testsupport::wav_file(WavLayout{}, testsupport::signal_bytes(400)), "1", "OUT.ZVD"},
      {"encoding to 3-bit codes",
       testsupport::wav_file(WavLayout{1, 2, 8000, 2, 16}, testsupport::signal_bytes(1200)), "2",
       "OUT.ZVD"},
      {"decoding 2-bit codes", testsupport::zvd_file(1, testsupport::signal_bytes(40)), "0",
       "OUT.WAV"},
      {"decoding 3-bit codes", testsupport::zvd_file(2, testsupport::signal_bytes(31)), "0",
       "OUT.WAV"},
  };
}

TEST(WriteFailure, OutputCutAtEveryByteIsReportedAndRemoved) {
  for (const Conversion& c : small_conversions()) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("source"), c.source);
    const RunResult full = convert(dir, c);
    ASSERT_EQ(full.status, 0) << full.out;
    const auto size = testsupport::read_file(dir.file(c.output)).size();
    ASSERT_GT(size, 16u);
    ::unlink(dir.file(c.output).c_str());
    for (std::size_t limit = 0; limit < size; ++limit) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      expect_write_failure(dir, c, convert(dir, c, limit_file_size(limit)));
      if (::testing::Test::HasFailure()) return;
    }
    // At the exact size nothing fails.
    const RunResult exact = convert(dir, c, limit_file_size(size));
    EXPECT_EQ(exact.status, 0) << exact.out;
    EXPECT_EQ(exact.out, full.out);
  }
}

TEST(WriteFailure, LargeOutputCutAroundTheWriteBuffer) {
  // Outputs larger than any write buffer: cut where a buffer fills and at the last byte.
  const std::vector<Conversion> conversions = {
      {"encoding", testsupport::wav_file(WavLayout{}, testsupport::signal_bytes(400000)), "2",
       "OUT.ZVD"},
      {"decoding", testsupport::zvd_file(2, testsupport::signal_bytes(60000)), "0", "OUT.WAV"},
  };
  for (const Conversion& c : conversions) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("source"), c.source);
    const RunResult full = convert(dir, c);
    ASSERT_EQ(full.status, 0) << full.out;
    const auto size = testsupport::read_file(dir.file(c.output)).size();
    ASSERT_GT(size, 140000u);
    ::unlink(dir.file(c.output).c_str());
    for (std::size_t limit :
         {std::size_t{4095}, std::size_t{4096}, std::size_t{65535}, std::size_t{65536},
          std::size_t{65537}, std::size_t{131072}, size / 2, size - 1}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      expect_write_failure(dir, c, convert(dir, c, limit_file_size(limit)));
    }
  }
}

TEST(WriteFailure, EachLengthFieldOfTheWavFileFailingAlone) {
  const Conversion c{"decoding", testsupport::zvd_file(1, testsupport::signal_bytes(500)), "0",
                     "OUT.WAV"};
  for (std::uint32_t offset : {4u, 40u}) {
    SCOPED_TRACE("length field at " + std::to_string(offset));
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("source"), c.source);
    expect_write_failure(dir, c, convert(dir, c, fail_write_at(offset)));
  }
}

TEST(WriteFailure, AFullDeviceAsDestinationIsReportedAndLeftInPlace) {
  for (const Conversion& c : small_conversions()) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("source"), c.source);
    ASSERT_EQ(::symlink("/dev/full", dir.file(c.output).c_str()), 0);
    const RunResult r = convert(dir, c);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("\nCan't write \"" + dir.file(c.output) + "\"."), std::string::npos)
        << r.out;
    // The device and the link to it are not the program's to remove.
    EXPECT_TRUE(testsupport::file_exists(dir.file(c.output)));
    EXPECT_EQ(::access("/dev/full", W_OK), 0);
  }
}

}  // namespace
