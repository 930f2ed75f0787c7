// Every write of voxmill's output failing in turn, in the real program: a file-size limit in the
// child (which the program meets with a failed write, EFBIG, since it ignores SIGXFSZ) cuts the
// output at every byte of the header and the data; a seccomp filter fails the write of
// each length field of a WAV file alone; a destination that is a full device fails every write.
// Each must end with "\nCan't write \"NAME\".", status 3, and no incomplete file.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/robustness/fixtures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using robustness::WavLayout;
using testsupport::RunOptions;
using testsupport::RunResult;

using testsupport::limit_file_size;

// Fails, with ENOSPC, a positioned write at `offset` and a seek to it from the start of the
// file: the two ways of filling in a field behind the data.
std::function<void()> fail_write_at(std::uint32_t offset) {
  return [offset] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 2),
        // pwrite64(fd, buf, count, offset): the low half of the offset (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, offset, 5, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lseek, 0, 5),
        // lseek(fd, offset, SEEK_SET)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SEEK_SET, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, offset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(125);
    }
  };
}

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
  EXPECT_EQ(robustness::list_dir(dir.path()), std::vector<std::string>{"source"});
}

std::vector<Conversion> small_conversions() {
  return {
      {"encoding to 2-bit codes", robustness::wav_file(WavLayout{}, robustness::signal_bytes(400)),
       "1", "OUT.ZVD"},
      {"encoding to 3-bit codes",
       robustness::wav_file(WavLayout{1, 2, 8000, 2, 16}, robustness::signal_bytes(1200)), "2",
       "OUT.ZVD"},
      {"decoding 2-bit codes", robustness::zvd_file(1, robustness::signal_bytes(40)), "0",
       "OUT.WAV"},
      {"decoding 3-bit codes", robustness::zvd_file(2, robustness::signal_bytes(31)), "0",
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
      {"encoding", robustness::wav_file(WavLayout{}, robustness::signal_bytes(400000)), "2",
       "OUT.ZVD"},
      {"decoding", robustness::zvd_file(2, robustness::signal_bytes(60000)), "0", "OUT.WAV"},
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
  const Conversion c{"decoding", robustness::zvd_file(1, robustness::signal_bytes(500)), "0",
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
