#include "output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "failing_calls.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

class OutputFileTest : public ::testing::Test {
 protected:
  void TearDown() override { testcalls::output_countdown = 0; }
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
  // The temporary files there (their names begin with kTempPrefix).
  std::vector<std::string> temp_files(const std::string& sub = "") const {
    std::vector<std::string> names = entries(sub);
    std::erase_if(names, [](const std::string& n) { return n.rfind(kTempPrefix, 0) != 0; });
    return names;
  }
  testsupport::TempDir dir;
};

TEST_F(OutputFileTest, WritesSmallAndLargeBlocksAndPatchesFields) {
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
TEST_F(OutputFileTest, FailedOutputLeavesTheDestinationAsItWas) {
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
    OutputFile out(testcalls::output_failing_at(c.fail_at));
    ASSERT_TRUE(out.create(dir.file("o")));
    const std::vector<std::string> temp = temp_files();
    ASSERT_EQ(temp.size(), 1u);
    EXPECT_EQ(temp[0].rfind(std::string(kTempPrefix) + "o.", 0), 0u) << temp[0];
    EXPECT_TRUE(out.write("x", 1));  // buffered
    EXPECT_FALSE(out.close());
    testcalls::output_countdown = 0;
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
TEST_F(OutputFileTest, ThroughLinksTheNamedFileIsReplaced) {
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  testsupport::write_file(dir.file("sub/real"), Bytes(100, 7));
  ASSERT_EQ(::symlink("sub/hop", dir.file("OUT.ZVD").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir.file("sub/hop").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("sub/new").c_str(), dir.file("DANGLING").c_str()), 0);
  {
    OutputFile out(testcalls::kCountedOutput);
    ASSERT_TRUE(out.create(dir.file("OUT.ZVD")));
    EXPECT_TRUE(temp_files().empty());
    const std::vector<std::string> temp = temp_files("sub");
    ASSERT_EQ(temp.size(), 1u);
    EXPECT_EQ(temp[0].rfind(std::string(kTempPrefix) + "real.", 0), 0u) << temp[0];
    out.write("abc", 3);
    EXPECT_FALSE(testsupport::file_exists(dir.file("sub/new")));
    testcalls::output_countdown = 1;
    EXPECT_FALSE(out.close());
    testcalls::output_countdown = 0;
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

// A replaced file keeps its permission bits, the set-user-ID and set-group-ID bits included
// (and, for root, its owner and group, whose change would clear them); a new one gets what fopen
// would give it.
TEST_F(OutputFileTest, ReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  const bool root = ::geteuid() == 0;
  const mode_t saved_umask = ::umask(027);
  for (const mode_t mode : {mode_t{0604}, mode_t{04755}, mode_t{02755}, mode_t{06711}}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    testsupport::write_file(dir.file("old"), Bytes(5, 5));
    if (root) {
      ASSERT_EQ(::chown(dir.file("old").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::chmod(dir.file("old").c_str(), mode), 0);
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("old")));
    out.write("abc", 3);
    ASSERT_TRUE(out.close());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
  }
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("new")));
    out.write("abc", 3);
    ASSERT_TRUE(out.close());
  }
  ::umask(saved_umask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The output calls as they are made, by name, the descriptor's kind after a sync ("file" or
// "dir"); the flush of the data (fdatasync) or of the directory (fsync) fails with EIO while
// `flush_fails` names it.
std::vector<std::string> calls_made;
enum class Flush { kNone, kData, kDir };
Flush flush_fails = Flush::kNone;

std::string kind_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "dir" : "file";
}

constexpr OutputCalls kRecordedOutput = {
    [](int fd, const void* p, std::size_t n) -> ssize_t {
      calls_made.emplace_back("write");
      return ::write(fd, p, n);
    },
    [](int fd, const void* p, std::size_t n, off_t at) -> ssize_t {
      calls_made.emplace_back("pwrite");
      return ::pwrite(fd, p, n, at);
    },
    [](int fd) {
      calls_made.emplace_back("close");
      return ::close(fd);
    },
    [](int from_dir, const char* from, int to_dir, const char* to) {
      calls_made.emplace_back("rename");
      return ::renameat(from_dir, from, to_dir, to);
    },
    reserve_blocks,
    [](int fd) {
      calls_made.push_back("fdatasync " + kind_of(fd));
      if (flush_fails != Flush::kData) return ::fdatasync(fd);
      errno = EIO;
      return -1;
    },
    [](int fd) {
      calls_made.push_back("fsync " + kind_of(fd));
      if (flush_fails != Flush::kDir) return ::fsync(fd);
      errno = EIO;
      return -1;
    },
};

// An output that replaces a file reaches the disk before the rename can (its data), and the
// rename after it (the directory). A failed flush of the data fails the output and the old file
// stays; a failed flush of the directory fails it too, but the rename is done: the new file is
// in place, complete, and the failure says so (unflushed). A new file, which replaces nothing,
// is left to the file system: no flush.
TEST_F(OutputFileTest, AReplacementIsFlushedBeforeItsRenameAndANewFileIsNot) {
  const Bytes written = {'h', 'e', 'a', 'd', 't', 'a', 'i', 'l'};
  const struct {
    const char* name;
    bool existed;
    Flush fails;
    std::vector<std::string> calls;
    bool in_place;
  } cases[] = {
      {"a replacement",
       true,
       Flush::kNone,
       {"pwrite", "write", "fdatasync file", "close", "rename", "fsync dir"},
       true},
      {"a replacement whose data cannot be flushed",
       true,
       Flush::kData,
       {"pwrite", "write", "fdatasync file", "close"},
       false},
      {"a replacement whose directory cannot be flushed",
       true,
       Flush::kDir,
       {"pwrite", "write", "fdatasync file", "close", "rename", "fsync dir"},
       true},
      {"a new file", false, Flush::kNone, {"pwrite", "write", "close", "rename"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("o").c_str());
    if (c.existed) testsupport::write_file(dir.file("o"), Bytes(10, 1));
    calls_made.clear();
    flush_fails = c.fails;
    OutputFile out(kRecordedOutput);
    ASSERT_TRUE(out.create(dir.file("o")));
    ASSERT_TRUE(out.write_at(0, "head", 4));
    ASSERT_TRUE(out.skip_to(4));
    ASSERT_TRUE(out.write("tail", 4));
    const bool failing = c.fails != Flush::kNone;
    EXPECT_EQ(out.close(), !failing);
    flush_fails = Flush::kNone;
    EXPECT_EQ(out.unflushed(), c.fails == Flush::kDir);
    if (failing) out.discard();
    EXPECT_EQ(calls_made, c.calls);
    EXPECT_EQ(testsupport::read_file(dir.file("o")), c.in_place ? written : Bytes(10, 1));
    EXPECT_EQ(entries(), std::vector<std::string>{"o"});
  }
}

// A replaced file keeps its access ACL, the named entries and the mask with the group's own
// entry (which the group bits of the mode do not hold); a file without one gets none, even in a
// directory whose default ACL a new file takes.
TEST_F(OutputFileTest, AReplacedFileKeepsItsAccessAcl) {
  const char* const setfacl = "/usr/bin/setfacl";
  const char* const getfacl = "/usr/bin/getfacl";
  if (::access(setfacl, X_OK) != 0 || ::access(getfacl, X_OK) != 0) {
    GTEST_SKIP() << "setfacl and getfacl (package acl) are missing";
  }
  const auto acl_of = [&](const std::string& path) {
    const testsupport::RunResult r =
        testsupport::run_program(getfacl, {"--omit-header", "--numeric", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0755), 0);
  ASSERT_EQ(
      testsupport::run_program(setfacl, {"-d", "-m", "u:4321:rwx", dir.file("shared")}).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> setfacl;  // what is done to the old file; empty: nothing
  } cases[] = {
      {"acl", {"-m", "u:1234:rw-,g::---,m::rw-"}},
      {"no-acl", {"-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("shared/" + std::string(c.name));
    testsupport::write_file(path, Bytes(5, 5));
    std::vector<std::string> args = c.setfacl;
    args.push_back(path);
    ASSERT_EQ(testsupport::run_program(setfacl, args).status, 0);
    const std::string before = acl_of(path);
    OutputFile out;
    ASSERT_TRUE(out.create(path));
    out.write("abc", 3);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(acl_of(path), before);
    EXPECT_EQ(testsupport::read_file(path), (Bytes{'a', 'b', 'c'}));
  }
}

// A destination that is no regular file is written in place; a failing device is never removed.
TEST_F(OutputFileTest, DevicesAreWrittenInPlaceAndNeverRemoved) {
  ASSERT_EQ(::symlink("/dev/null", dir.file("null").c_str()), 0);
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("null")));
    EXPECT_TRUE(temp_files().empty());
    out.write("x", 1);
    EXPECT_TRUE(out.close());
  }
  ASSERT_EQ(::symlink("/dev/full", dir.file("full").c_str()), 0);
  OutputFile out;
  ASSERT_TRUE(out.create(dir.file("full")));
  EXPECT_TRUE(temp_files().empty());
  out.write("x", 1);
  EXPECT_FALSE(out.close());
  out.discard();
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file("full").c_str(), &st), 0);
  EXPECT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(entries(), (std::vector<std::string>{"full", "null"}));
}

// Refusing existing destinations: a name that exists when the output is created is refused
// (EEXIST) before anything is made; one that appears while the output is written is refused by
// the step that puts the output in place, which leaves the newcomer alone and no hidden file.
TEST_F(OutputFileTest, RefusingExistingDestinationsNeverReplacesOne) {
  testsupport::write_file(dir.file("old"), "old");
  ASSERT_EQ(::symlink("gone", dir.file("dangling").c_str()), 0);
  for (const char* name : {"old", "dangling"}) {
    SCOPED_TRACE(name);
    OutputFile out;
    out.refuse_existing(true);
    errno = 0;
    EXPECT_FALSE(out.create(dir.file(name)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "old"}));
  }
  EXPECT_EQ(testsupport::read_file(dir.file("old")), (Bytes{'o', 'l', 'd'}));

  OutputFile fresh;
  fresh.refuse_existing(true);
  ASSERT_TRUE(fresh.create(dir.file("new")));
  ASSERT_TRUE(fresh.write("abc", 3));
  EXPECT_TRUE(fresh.close());
  EXPECT_FALSE(fresh.refused_existing());
  EXPECT_EQ(testsupport::read_file(dir.file("new")), (Bytes{'a', 'b', 'c'}));

  OutputFile late;
  late.refuse_existing(true);
  ASSERT_TRUE(late.create(dir.file("late")));
  ASSERT_TRUE(late.write("abc", 3));
  testsupport::write_file(dir.file("late"), "theirs");
  EXPECT_FALSE(late.close());
  EXPECT_TRUE(late.refused_existing());
  late.discard();
  EXPECT_EQ(testsupport::read_file(dir.file("late")), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "late", "new", "old"}));
}

}  // namespace
}  // namespace voxmill
