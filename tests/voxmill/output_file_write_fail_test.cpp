// Writes of voxmill's output failing, in the built program. Each way reaches a fault of its
// own: a file-size limit (a full disk; the program meets a failed write, EFBIG, since it ignores
// SIGXFSZ) cuts the output at any byte of the header or the data; a seccomp filter fails the
// write of one length field of a WAV file alone; a destination that is a full device fails every
// write. Each ends with "\nCan't write \"NAME\".", status 3, after the messages of the run so
// far, and leaves no incomplete file; a device and the link to it stay. (Inside the test
// process, the calls of failing_calls.hpp fail each output operation in turn: see encode_test and
// decode_test.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "process.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::fail_write_at;
using testsupport::limit_file_size;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::WavLayout;

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& s : b) s = static_cast<std::uint8_t>(rng());
  return b;
}

struct Conversion {
  const char* name;
  Bytes source;
  const char* conv_type;
  const char* output;  // the rewritten destination name
};

bool encoding(const Conversion& c) { return std::string(c.conv_type) != "0"; }

// The conversion of "source" into "out" in `dir`, named as typed there.
RunResult convert(const testsupport::TempDir& dir, const Conversion& c,
                  std::function<void()> in_child = {}) {
  RunOptions options;
  options.cwd = dir.path();
  options.env_unset = {"WAVSAMPLERATE"};
  options.in_child = std::move(in_child);
  return testsupport::run_program(VOXMILL_BIN, {"source", "out", c.conv_type}, options);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The messages of the run up to the failed write, and nothing left but the source.
void expect_write_failure(const testsupport::TempDir& dir, const Conversion& c,
                          const RunResult& r) {
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::string end = std::string("\nConverting source to ") + c.output +
                          (encoding(c) ? "\nConverting to ADPCM ... " : "") + "\nCan't write \"" +
                          c.output + "\".";
  EXPECT_TRUE(ends_with(r.out, end)) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(testsupport::list_dir(dir.path()), std::vector<std::string>{"source"});
}

// Writes the source into `dir` and converts it without any limit: the run and the size of the
// complete output, which is then removed again.
void convert_whole(const testsupport::TempDir& dir, const Conversion& c, RunResult* full,
                   std::size_t* size) {
  testsupport::write_file(dir.file("source"), c.source);
  *full = convert(dir, c);
  ASSERT_EQ(full->status, 0) << full->out;
  *size = testsupport::read_file(dir.file(c.output)).size();
  ::unlink(dir.file(c.output).c_str());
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

TEST(OutputFileWriteFail, OutputCutAtEveryByteIsReportedAndRemoved) {
  for (const Conversion& c : small_conversions()) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    RunResult full;
    std::size_t size = 0;
    ASSERT_NO_FATAL_FAILURE(convert_whole(dir, c, &full, &size));
    ASSERT_GT(size, 16u);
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

TEST(OutputFileWriteFail, LargeOutputCutInTheHeaderAroundTheWriteBufferAndInTheData) {
  // Outputs larger than any write buffer: cut in the header, where a buffer fills, in the
  // middle of the data and at the last byte.
  const struct {
    Conversion conversion;
    std::vector<std::size_t> limits;  // besides those around the buffer, half and last byte
  } cases[] = {
      {{"encoding 3-bit codes",
        testsupport::wav_file(WavLayout{}, testsupport::signal_bytes(400000)), "2", "OUT.ZVD"},
       {}},
      {{"decoding 3-bit codes", testsupport::zvd_file(2, testsupport::signal_bytes(60000)), "0",
        "OUT.WAV"},
       {}},
      {{"encoding noise to 3-bit codes", testsupport::wav_file(WavLayout{}, noise(200000, 5)), "2",
        "OUT.ZVD"},
       {0, 10, 16 + 30000}},
      {{"decoding 2-bit codes of noise", testsupport::zvd_file(1, noise(30000, 2)), "0", "OUT.WAV"},
       {0, 20, 44 + 50000}},
  };
  for (const auto& k : cases) {
    const Conversion& c = k.conversion;
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    RunResult full;
    std::size_t size = 0;
    ASSERT_NO_FATAL_FAILURE(convert_whole(dir, c, &full, &size));
    ASSERT_GT(size, 70000u);
    std::vector<std::size_t> limits = k.limits;
    for (std::size_t limit : {std::size_t{4095}, std::size_t{4096}, std::size_t{65535},
                              std::size_t{65536}, std::size_t{65537}, size / 2, size - 1}) {
      limits.push_back(limit);
    }
    if (size > 131072) limits.push_back(131072);
    for (std::size_t limit : limits) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      expect_write_failure(dir, c, convert(dir, c, limit_file_size(limit)));
    }
  }
}

TEST(OutputFileWriteFail, EachLengthFieldOfTheWavFileFailingAlone) {
  if (const std::string why = testsupport::seccomp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Conversion c{"decoding", testsupport::zvd_file(1, testsupport::signal_bytes(500)), "0",
                     "OUT.WAV"};
  for (std::uint32_t offset : {4u, 40u}) {
    SCOPED_TRACE("length field at " + std::to_string(offset));
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("source"), c.source);
    expect_write_failure(dir, c, convert(dir, c, fail_write_at(offset)));
  }
}

TEST(OutputFileWriteFail, AFullDeviceAsDestinationIsReportedAndLeftInPlace) {
  std::vector<Conversion> conversions = small_conversions();
  conversions.push_back({"encoding a constant to 2-bit codes",
                         testsupport::wav_file(WavLayout{}, Bytes(1000, 100)), "1", "OUT.ZVD"});
  conversions.push_back(
      {"decoding three bytes of 2-bit codes", testsupport::zvd_file(1, {1, 2, 3}), "0", "OUT.WAV"});
  for (const Conversion& c : conversions) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("source"), c.source);
    ASSERT_EQ(::symlink("/dev/full", dir.file(c.output).c_str()), 0);
    const RunResult r = convert(dir, c);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(std::string("\nCan't write \"") + c.output + "\"."), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // The device and the link to it are not the program's to remove.
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file(c.output).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[64] = {};
    EXPECT_GT(::readlink(dir.file(c.output).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/full");
    EXPECT_EQ(::access("/dev/full", W_OK), 0);
  }
}

}  // namespace
