#include "file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tempdir.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FileIoTest : public ::testing::Test {
 protected:
  void TearDown() override { file_io_testing::fail_output_operation(0); }
  // The names in the directory (or its subdirectory `sub`), hidden ones included, sorted.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(sub.empty() ? dir.path() : dir.file(sub))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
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
  testsupport::write_file(dir.file("o"), Bytes(300000, 9));  // replaced on close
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

// A failure at any operation sticks, the temporary file goes and the destination stays as it
// was: absent, or with its old bytes.
TEST_F(FileIoTest, FailedOutputLeavesTheDestinationAsItWas) {
  const struct {
    const char* name;
    unsigned fail_at;  // 1: the flush at close time, 2: the close, 3: the rename
    bool existed;
  } cases[] = {{"write of a new file", 1, false},  {"close of a new file", 2, false},
               {"rename of a new file", 3, false}, {"write over a file", 1, true},
               {"close over a file", 2, true},     {"rename over a file", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("o").c_str());
    if (c.existed) testsupport::write_file(dir.file("o"), Bytes(10, 1));
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("o")));
    EXPECT_EQ(out.temp_path().rfind(dir.file(kTempPrefix), 0), 0u) << out.temp_path();
    EXPECT_TRUE(testsupport::file_exists(out.temp_path()));
    file_io_testing::fail_output_operation(c.fail_at);
    EXPECT_TRUE(out.write("x", 1));  // buffered
    EXPECT_FALSE(out.close());
    file_io_testing::fail_output_operation(0);
    EXPECT_TRUE(out.failed());
    out.discard();
    EXPECT_EQ(testsupport::file_exists(dir.file("o")), c.existed);
    if (c.existed) {
      EXPECT_EQ(testsupport::read_file(dir.file("o")), Bytes(10, 1));
    }
    EXPECT_EQ(entries(), std::vector<std::string>(c.existed ? 1 : 0, "o"));
  }
  // An output dropped without a successful close leaves nothing either.
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("dropped")));
    out.write("x", 1);
  }
  EXPECT_FALSE(testsupport::file_exists(dir.file("dropped")));
}

// Through symbolic links the destination is the file at the end of the chain: the temporary
// file lies beside it, the links stay links, and a link to nothing gets its file.
TEST_F(FileIoTest, ThroughLinksTheNamedFileIsReplaced) {
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  testsupport::write_file(dir.file("sub/real"), Bytes(100, 7));
  ASSERT_EQ(::symlink("sub/hop", dir.file("OUT.ZVD").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir.file("sub/hop").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("sub/new").c_str(), dir.file("DANGLING").c_str()), 0);
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("OUT.ZVD")));
    EXPECT_EQ(out.temp_path().rfind(dir.file("sub/") + kTempPrefix + "real.", 0), 0u)
        << out.temp_path();
    out.write("abc", 3);
    EXPECT_FALSE(testsupport::file_exists(dir.file("sub/new")));
    file_io_testing::fail_output_operation(1);
    EXPECT_FALSE(out.close());
    file_io_testing::fail_output_operation(0);
    out.discard();
  }
  EXPECT_EQ(testsupport::read_file(dir.file("sub/real")), Bytes(100, 7));
  for (const std::string& name : {std::string("DANGLING"), std::string("sub/real")}) {
    SCOPED_TRACE(name);
    OutputFile out;
    ASSERT_TRUE(out.create(name == "DANGLING" ? dir.file(name) : dir.file("OUT.ZVD")));
    out.write("abc", 3);
    ASSERT_TRUE(out.close());
  }
  EXPECT_EQ(testsupport::read_file(dir.file("sub/real")), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(testsupport::read_file(dir.file("sub/new")), (Bytes{'a', 'b', 'c'}));
  struct stat st {};
  for (const char* link : {"OUT.ZVD", "sub/hop", "DANGLING"}) {
    EXPECT_EQ(::lstat(dir.file(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(entries("sub"), (std::vector<std::string>{"hop", "new", "real"}));
}

// A replaced file keeps its permission bits (and, for root, its owner); a new one gets what
// fopen would give it.
TEST_F(FileIoTest, ReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  const bool root = ::geteuid() == 0;
  testsupport::write_file(dir.file("old"), Bytes(5, 5));
  ASSERT_EQ(::chmod(dir.file("old").c_str(), 0604), 0);
  if (root) {
    ASSERT_EQ(::chown(dir.file("old").c_str(), 1234, 5678), 0);
  }
  const mode_t saved_umask = ::umask(027);
  for (const char* name : {"old", "new"}) {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file(name)));
    out.write("abc", 3);
    ASSERT_TRUE(out.close());
  }
  ::umask(saved_umask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// While the temporary file exists the four signals remove it; before and after, their actions
// are what they were, and an ignored one stays ignored.
TEST_F(FileIoTest, SignalHandlersLiveAsLongAsTheTemporaryFile) {
  auto handler_of = [](int sig) {
    struct sigaction act {};
    ::sigaction(sig, nullptr, &act);
    return act.sa_handler;
  };
  const auto saved_hup = std::signal(SIGHUP, SIG_IGN);
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("o")));
    for (int sig : {SIGINT, SIGPIPE, SIGTERM}) EXPECT_NE(handler_of(sig), SIG_DFL) << sig;
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    ASSERT_TRUE(out.close());
  }
  for (int sig : {SIGINT, SIGPIPE, SIGTERM}) EXPECT_EQ(handler_of(sig), SIG_DFL) << sig;
  EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  std::signal(SIGHUP, saved_hup);
}

// A destination that is no regular file is written in place; a failing device is never removed.
TEST_F(FileIoTest, DevicesAreWrittenInPlaceAndNeverRemoved) {
  ASSERT_EQ(::symlink("/dev/null", dir.file("null").c_str()), 0);
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("null")));
    EXPECT_TRUE(out.temp_path().empty());
    out.write("x", 1);
    EXPECT_TRUE(out.close());
  }
  ASSERT_EQ(::symlink("/dev/full", dir.file("full").c_str()), 0);
  OutputFile out;
  ASSERT_TRUE(out.create(dir.file("full")));
  EXPECT_TRUE(out.temp_path().empty());
  out.write("x", 1);
  EXPECT_FALSE(out.close());
  out.discard();
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file("full").c_str(), &st), 0);
  EXPECT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(entries(), (std::vector<std::string>{"full", "null"}));
}

}  // namespace
}  // namespace voxmill
