#include "voxmill/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FileIoTest : public ::testing::Test {
 protected:
  void TearDown() override { file_io_testing::fail_output_operation(0); }
  testsupport::TempDir dir;
};

TEST_F(FileIoTest, InputReportsLengthKindAndShortReads) {
  testsupport::write_file(dir.file("f"), Bytes{1, 2, 3, 4, 5});
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("f")));
  EXPECT_EQ(in.path(), dir.file("f"));
  EXPECT_TRUE(in.is_regular());
  EXPECT_EQ(in.length(), 5u);
  std::uint8_t b[8] = {};
  EXPECT_TRUE(in.read_exact(b, 3));
  EXPECT_EQ(b[2], 3);
  EXPECT_FALSE(in.read_exact(b, 3));  // only two are left

  InputFile missing;
  EXPECT_FALSE(missing.open(dir.file("none")));
  // A FIFO without a writer opens at once and is not taken for a regular file.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  InputFile fifo;
  ASSERT_TRUE(fifo.open(dir.file("fifo")));
  EXPECT_FALSE(fifo.is_regular());
}

TEST_F(FileIoTest, OutputWritesSmallAndLargeBlocksAndPatchesFields) {
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  testsupport::write_file(dir.file("o"), Bytes(300000, 9));  // emptied on create
  OutputFile out;
  ASSERT_TRUE(out.create(dir.file("o")));
  ASSERT_TRUE(out.write("abcdefgh", 8));
  ASSERT_TRUE(out.write(big.data(), big.size()));
  ASSERT_TRUE(out.put(0x55));
  EXPECT_EQ(out.position(), 8u + big.size() + 1);
  ASSERT_TRUE(out.patch_u32le(2, 0x11223344));
  ASSERT_TRUE(out.close());

  Bytes expected(8 + big.size() + 1);
  const std::uint8_t head[8] = {'a', 'b', 0x44, 0x33, 0x22, 0x11, 'g', 'h'};
  std::copy(head, head + 8, expected.begin());
  std::copy(big.begin(), big.end(), expected.begin() + 8);
  expected.back() = 0x55;
  EXPECT_EQ(testsupport::read_file(dir.file("o")), expected);
}

// A failure at any operation sticks, and the file this run created or emptied is removed.
TEST_F(FileIoTest, FailedOutputIsRemoved) {
  const struct {
    const char* name;
    unsigned fail_at;  // 1: the flush at close time, 2: the close itself
    bool existed;
  } cases[] = {{"write of a new file", 1, false},
               {"close of a new file", 2, false},
               {"write of an emptied file", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existed) testsupport::write_file(dir.file("o"), Bytes(10, 1));
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("o")));
    file_io_testing::fail_output_operation(c.fail_at);
    EXPECT_TRUE(out.write("x", 1));  // buffered
    EXPECT_FALSE(out.close());
    file_io_testing::fail_output_operation(0);
    EXPECT_TRUE(out.failed());
    out.discard();
    EXPECT_FALSE(testsupport::file_exists(dir.file("o")));
  }
  // An output dropped without a successful close is removed as well.
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("dropped")));
    out.write("x", 1);
  }
  EXPECT_FALSE(testsupport::file_exists(dir.file("dropped")));
}

// Through a symbolic link the incomplete output is the file the link names: that file goes, the
// link stays. A file put in the output's place meanwhile is somebody else's and stays.
TEST_F(FileIoTest, FailedOutputIsRemovedWhereverItWasWritten) {
  testsupport::write_file(dir.file("real.zvd"), Bytes(100, 7));
  ASSERT_EQ(::symlink("real.zvd", dir.file("OUT.ZVD").c_str()), 0);
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("OUT.ZVD")));
    file_io_testing::fail_output_operation(1);
    out.write("x", 1);
    EXPECT_FALSE(out.close());
    file_io_testing::fail_output_operation(0);
    out.discard();
  }
  EXPECT_FALSE(testsupport::file_exists(dir.file("real.zvd")));
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file("OUT.ZVD").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("o")));
    testsupport::write_file(dir.file("other"), Bytes(3, 1));
    ASSERT_EQ(::rename(dir.file("other").c_str(), dir.file("o").c_str()), 0);
    out.discard();
  }
  EXPECT_EQ(testsupport::read_file(dir.file("o")), Bytes(3, 1));
}

TEST_F(FileIoTest, AFailingDeviceIsNeverRemoved) {
  ASSERT_EQ(::symlink("/dev/full", dir.file("full").c_str()), 0);
  OutputFile out;
  ASSERT_TRUE(out.create(dir.file("full")));
  out.write("x", 1);
  EXPECT_FALSE(out.close());
  out.discard();
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file("full").c_str(), &st), 0);
  EXPECT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace voxmill
