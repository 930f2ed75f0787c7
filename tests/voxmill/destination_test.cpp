// Where an output goes, judged for each kind of name: files, links and chains of them, names
// that do not exist, what cannot be reached, and what is no regular file; links and files of
// other users in shared sticky directories; files the runner may not write. Each case is
// judged in a child process that runs as the case's user, in a directory that user can reach.
#include "destination.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "other_user.hpp"
#include "tempdir.hpp"

namespace voxmill {
namespace {

constexpr unsigned kRoot = 0;
constexpr unsigned kUserA = 1000;
constexpr unsigned kUserB = 1001;

// One entry of a case's directory tree, below its base directory.
struct Entry {
  enum Kind { kDir, kFile, kLink, kFifo } kind;
  const char* name;
  unsigned owner;
  mode_t mode;         // for directories, files and FIFOs
  const char* target;  // for links; "@" at the start stands for the base directory
};

struct Case {
  const char* what;
  std::vector<Entry> entries;
  unsigned runner;
  const char* path;  // below the base directory
  Placement placement;
  int error;
  bool exists;
  const char* dir;   // where the chain ends, below the base directory ("" for the base itself)
  const char* name;  // and its last name there
};

const Case kCases[] = {
    {"a new name", {}, kUserA, "new", Placement::kReplaced, 0, false, "", "new"},
    {"the runner's file",
     {{Entry::kFile, "f", kUserA, 0644, nullptr}},
     kUserA,
     "f",
     Placement::kReplaced,
     0,
     true,
     "",
     "f"},
    {"a relative link into a subdirectory",
     {{Entry::kDir, "sub", kUserA, 0755, nullptr},
      {Entry::kFile, "sub/target", kUserA, 0644, nullptr},
      {Entry::kLink, "l", kUserA, 0, "sub/target"}},
     kUserA,
     "l",
     Placement::kReplaced,
     0,
     true,
     "sub",
     "target"},
    {"a chain: an absolute link, then a relative one",
     {{Entry::kDir, "a", kUserA, 0755, nullptr},
      {Entry::kDir, "b", kUserA, 0755, nullptr},
      {Entry::kLink, "first", kUserA, 0, "@/a/second"},
      {Entry::kLink, "a/second", kUserA, 0, "../b/end"},
      {Entry::kFile, "b/end", kUserA, 0644, nullptr}},
     kUserA,
     "first",
     Placement::kReplaced,
     0,
     true,
     "b",
     "end"},
    {"a dangling link: the name it gives is created",
     {{Entry::kLink, "l", kUserA, 0, "gone"}},
     kUserA,
     "l",
     Placement::kReplaced,
     0,
     false,
     "",
     "gone"},
    {"a loop of links",
     {{Entry::kLink, "x", kUserA, 0, "y"}, {Entry::kLink, "y", kUserA, 0, "x"}},
     kUserA,
     "x",
     Placement::kRefused,
     ELOOP,
     false,
     nullptr,
     nullptr},
    {"a missing directory",
     {},
     kUserA,
     "none/f",
     Placement::kRefused,
     ENOENT,
     false,
     nullptr,
     nullptr},
    {"a name under a file",
     {{Entry::kFile, "f", kUserA, 0644, nullptr}},
     kUserA,
     "f/x",
     Placement::kRefused,
     ENOTDIR,
     false,
     nullptr,
     nullptr},
    {"a FIFO",
     {{Entry::kFifo, "p", kUserA, 0644, nullptr}},
     kUserA,
     "p",
     Placement::kInPlace,
     0,
     true,
     "",
     "p"},
    {"a link to a device",
     {{Entry::kLink, "null", kUserA, 0, "/dev/null"}},
     kUserA,
     "null",
     Placement::kInPlace,
     0,
     true,
     "/dev",
     "null"},
    {"a file the runner may not write",
     {{Entry::kFile, "ro", kUserA, 0444, nullptr}},
     kUserA,
     "ro",
     Placement::kRefused,
     EACCES,
     true,
     "",
     "ro"},
    {"another user's file that the runner may write",
     {{Entry::kFile, "theirs", kUserB, 0666, nullptr}},
     kUserA,
     "theirs",
     Placement::kReplaced,
     0,
     true,
     "",
     "theirs"},
    // Sticky directories that everybody may write to: only the runner's links and those of the
    // directory's owner are followed.
    {"the runner's link in a sticky directory",
     {{Entry::kDir, "s", kRoot, 01777, nullptr},
      {Entry::kFile, "mine", kUserA, 0644, nullptr},
      {Entry::kLink, "s/l", kUserA, 0, "../mine"}},
     kUserA,
     "s/l",
     Placement::kReplaced,
     0,
     true,
     "",
     "mine"},
    {"the directory owner's link in a sticky directory",
     {{Entry::kDir, "s", kUserB, 01777, nullptr},
      {Entry::kFile, "mine", kUserA, 0644, nullptr},
      {Entry::kLink, "s/l", kUserB, 0, "../mine"}},
     kUserA,
     "s/l",
     Placement::kReplaced,
     0,
     true,
     "",
     "mine"},
    {"another user's link in a sticky directory",
     {{Entry::kDir, "s", kRoot, 01777, nullptr},
      {Entry::kFile, "mine", kUserA, 0644, nullptr},
      {Entry::kLink, "s/l", kUserB, 0, "../mine"}},
     kUserA,
     "s/l",
     Placement::kRefused,
     EACCES,
     false,
     nullptr,
     nullptr},
    {"another user's dangling link in a sticky directory, for root",
     {{Entry::kDir, "s", kUserA, 01777, nullptr}, {Entry::kLink, "s/l", kUserB, 0, "gone"}},
     kRoot,
     "s/l",
     Placement::kRefused,
     EACCES,
     false,
     nullptr,
     nullptr},
    {"a chain through another user's link in a sticky directory",
     {{Entry::kDir, "s", kRoot, 01777, nullptr},
      {Entry::kFile, "mine", kUserA, 0644, nullptr},
      {Entry::kLink, "first", kUserA, 0, "s/hop"},
      {Entry::kLink, "s/hop", kUserB, 0, "../mine"}},
     kUserA,
     "first",
     Placement::kRefused,
     EACCES,
     false,
     nullptr,
     nullptr},
    {"another user's link in a directory without the sticky bit",
     {{Entry::kDir, "open", kRoot, 0777, nullptr},
      {Entry::kFile, "mine", kUserA, 0644, nullptr},
      {Entry::kLink, "open/l", kUserB, 0, "../mine"}},
     kUserA,
     "open/l",
     Placement::kReplaced,
     0,
     true,
     "",
     "mine"},
    // Files in sticky directories: only their owner may rename over them.
    {"another user's writable file in a sticky directory",
     {{Entry::kDir, "s", kRoot, 01777, nullptr}, {Entry::kFile, "s/f", kUserB, 0666, nullptr}},
     kUserA,
     "s/f",
     Placement::kInPlace,
     0,
     true,
     "s",
     "f"},
    {"another user's writable file in the runner's sticky directory",
     {{Entry::kDir, "s", kUserA, 01777, nullptr}, {Entry::kFile, "s/f", kUserB, 0666, nullptr}},
     kUserA,
     "s/f",
     Placement::kReplaced,
     0,
     true,
     "s",
     "f"},
    {"another user's file in a sticky directory, for root",
     {{Entry::kDir, "s", kUserA, 01777, nullptr}, {Entry::kFile, "s/f", kUserB, 0600, nullptr}},
     kRoot,
     "s/f",
     Placement::kReplaced,
     0,
     true,
     "s",
     "f"},
};

// What a child process saw of a destination.
struct Seen {
  int placement = -1;
  int error = 0;
  bool exists = false;
  bool has_dir = false;
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  char name[64] = {};
};

// Judges `path` as the user `uid`, in a child process; its answer comes through a pipe.
bool judge_as(unsigned uid, const std::string& path, Seen& seen) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    Seen s;
    {
      const Destination dest(path);
      s.placement = static_cast<int>(dest.placement());
      s.error = dest.error();
      s.exists = dest.exists();
      struct stat st {};
      s.has_dir = dest.dir_fd() >= 0 && ::fstat(dest.dir_fd(), &st) == 0;
      s.dir_dev = st.st_dev;
      s.dir_ino = st.st_ino;
      std::strncpy(s.name, dest.name().c_str(), sizeof s.name - 1);
    }
    const bool sent = ::write(fds[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
    ::_exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Destination, EveryKindOfNameIsFollowedAndJudgedAsAnOpenForWritingWould) {
  if (!testsupport::machine_root()) GTEST_SKIP() << "the cases' users need root of the machine";
  testsupport::ReachableDir reach({kUserA, kUserB});
  if (!reach.usable()) GTEST_SKIP() << reach.skip_reason();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string base = reach.file("case-" + std::to_string(++n));
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(::chown(base.c_str(), kUserA, kUserA), 0);
    const auto at = [&](const std::string& name) { return base + "/" + name; };
    for (const Entry& e : c.entries) {
      const std::string p = at(e.name);
      switch (e.kind) {
        case Entry::kDir:
          ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
          break;
        case Entry::kFile:
          testsupport::write_file(p, "old");
          break;
        case Entry::kFifo:
          ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
          break;
        case Entry::kLink: {
          std::string target = e.target;
          if (target[0] == '@') target = base + target.substr(1);
          ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
          break;
        }
      }
      ASSERT_EQ(::lchown(p.c_str(), e.owner, e.owner), 0);
      // After the owner, whose change clears the special bits.
      if (e.kind != Entry::kLink) {
        ASSERT_EQ(::chmod(p.c_str(), e.mode), 0);
      }
    }
    Seen seen;
    ASSERT_TRUE(judge_as(c.runner, at(c.path), seen));
    EXPECT_EQ(seen.placement, static_cast<int>(c.placement));
    EXPECT_EQ(seen.error, c.error) << std::strerror(seen.error);
    EXPECT_EQ(seen.exists, c.exists);
    if (c.dir != nullptr) {
      const std::string dir = c.dir[0] == '/' ? std::string(c.dir) : at(c.dir);
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      ASSERT_TRUE(seen.has_dir);
      EXPECT_TRUE(seen.dir_dev == st.st_dev && seen.dir_ino == st.st_ino) << "not in " << dir;
      EXPECT_STREQ(seen.name, c.name);
    }
  }
}

}  // namespace
}  // namespace voxmill
