// Destinations in directories that users share, through the built program run as the users
// involved (through setpriv): user A (uid 1000), user B (uid 1234) and root. A link in a sticky
// directory that everybody may write to is followed only when it is the runner's own or the
// directory owner's; any other refuses the run before anything is written. Existing files and
// FIFOs written in place are opened without being created, which the kernel refuses there for
// another user's file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "other_user.hpp"
#include "process.hpp"
#include "snapshot.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Snapshot;

constexpr unsigned kRoot = 0;
constexpr unsigned kUserA = 1000;
constexpr unsigned kUserB = 1234;

// The exit status of a run whose destination cannot be opened.
constexpr int kCantOpenStatus = 5;

// `voxmill` run as `uid` in `cwd` with `args`.
RunResult run_as(const std::string& voxmill, unsigned uid, const std::string& cwd,
                 const std::vector<std::string>& args, RunOptions options = {}) {
  options.cwd = cwd;
  options.env_unset.push_back("WAVSAMPLERATE");
  return testsupport::run_program(testsupport::kSetpriv, testsupport::as_user(uid, voxmill, args),
                                  options);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string cant_open(const std::string& name) { return "\nCan't open \"" + name + "\"."; }

const Bytes& source_wav() {
  static const Bytes wav = testsupport::wav_file(testsupport::WavLayout{1, 1, 11025, 1, 8},
                                                 testsupport::signal_bytes(20000));
  return wav;
}

// The voice file that encoding the source gives, written to a fresh name elsewhere.
Bytes expected_output() {
  testsupport::TempDir apart;
  testsupport::write_file(apart.file("source.wav"), source_wav());
  const RunResult r = run_as(VOXMILL_BIN, kRoot, apart.path(), {"source.wav", "x", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  return testsupport::read_file(apart.file("X.ZVD"));
}

// A base directory that the users can reach, holding a copy of voxmill (bin/voxmill), the
// source and:
//   home/      A's own, with A's file notes.txt
//   etc/       root's, where nothing exists yet but links may point
//   sticky/    root's, sticky and writable by all (as /tmp)
//   a-sticky/  A's, sticky and writable by all
//   b-sticky/  B's, sticky and writable by all
//   open/      root's, writable by all, not sticky
class OutputFileSharedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run the program as other users";
    ASSERT_TRUE(testsupport::file_exists(testsupport::kSetpriv));
    if (!dir_.usable()) GTEST_SKIP() << dir_.skip_reason();
    base_ = std::filesystem::canonical(dir_.path()).string();
    voxmill_ = dir_.copy(VOXMILL_BIN, "bin/voxmill");
    ASSERT_FALSE(voxmill_.empty());
    testsupport::write_file(file("source.wav"), source_wav());
    ASSERT_EQ(::chmod(file("source.wav").c_str(), 0644), 0);
    make_dir("home", kUserA, 0755);
    testsupport::write_file(file("home/notes.txt"), std::string("notes\n"));
    ASSERT_EQ(::chown(file("home/notes.txt").c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(::chmod(file("home/notes.txt").c_str(), 0644), 0);
    make_dir("etc", kRoot, 0755);
    make_dir("sticky", kRoot, 01777);
    make_dir("a-sticky", kUserA, 01777);
    make_dir("b-sticky", kUserB, 01777);
    make_dir("open", kRoot, 0777);
  }

  std::string file(const std::string& name) const { return base_ + "/" + name; }

  void make_dir(const std::string& name, unsigned owner, mode_t mode) {
    ASSERT_EQ(::mkdir(file(name).c_str(), 0700), 0);
    ASSERT_EQ(::chown(file(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(file(name).c_str(), mode), 0);  // after mkdir, which the umask cuts
  }

  // Makes the file `name` user B's, writable by all; returns its inode (0 after a failure).
  static ino_t give_to_user_b(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::chown(name.c_str(), kUserB, kUserB), 0);
    EXPECT_EQ(::chmod(name.c_str(), 0666), 0);
    if (::lstat(name.c_str(), &st) != 0) return 0;
    return st.st_ino;
  }

  // voxmill as `uid`, in the base directory.
  RunResult run(unsigned uid, const std::vector<std::string>& args,
                const RunOptions& options = {}) const {
    return run_as(voxmill_, uid, base_, args, options);
  }

  testsupport::ReachableDir dir_{{kUserA, kUserB}};
  std::string base_;
  std::string voxmill_;  // the copy the users run
};

struct Link {
  const char* name;  // below the base directory
  unsigned owner;
  const char* target;  // "@" at the start stands for the base directory
};

struct LinkCase {
  const char* what;
  std::vector<Link> links;
  unsigned runner;
  const char* dst;      // DstFile, relative to the base directory, where the program runs
  const char* printed;  // the destination name as the program rewrites it
  const char* written;  // the file that receives the output; nullptr: the run is refused
};

const LinkCase kLinkCases[] = {
    {"another user's link in a sticky directory to the runner's file",
     {{"sticky/MSG.ZVD", kUserB, "@/home/notes.txt"}},
     kUserA,
     "sticky/msg",
     "sticky/MSG.ZVD",
     nullptr},
    {"another user's dangling link in a third user's sticky directory, run by root",
     {{"a-sticky/GREET.ZVD", kUserB, "@/etc/anything"}},
     kRoot,
     "a-sticky/greet",
     "a-sticky/GREET.ZVD",
     nullptr},
    {"a chain whose second link is another user's",
     {{"sticky/CHAIN.ZVD", kUserA, "hop"}, {"sticky/hop", kUserB, "../home/notes.txt"}},
     kUserA,
     "sticky/chain",
     "sticky/CHAIN.ZVD",
     nullptr},
    {"the runner's own chain in a sticky directory",
     {{"sticky/OWN.ZVD", kUserA, "hop"}, {"sticky/hop", kUserA, "../home/notes.txt"}},
     kUserA,
     "sticky/own",
     "sticky/OWN.ZVD",
     "home/notes.txt"},
    {"root's own dangling link in another user's sticky directory, run by root",
     {{"a-sticky/ROOT.ZVD", kRoot, "@/etc/new"}},
     kRoot,
     "a-sticky/root",
     "a-sticky/ROOT.ZVD",
     "etc/new"},
    {"a link of the sticky directory's owner",
     {{"b-sticky/DIR.ZVD", kUserB, "@/home/notes.txt"}},
     kUserA,
     "b-sticky/dir",
     "b-sticky/DIR.ZVD",
     "home/notes.txt"},
    {"another user's link in a directory writable by all that is not sticky",
     {{"open/OPEN.ZVD", kUserB, "../home/notes.txt"}},
     kUserA,
     "open/open",
     "open/OPEN.ZVD",
     "home/notes.txt"},
};

TEST_F(OutputFileSharedDir, ALinkIsFollowedOnlyWhereItCanBeTrusted) {
  const Bytes expected = expected_output();
  ASSERT_GT(expected.size(), 16u);
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.what);
    for (const Link& l : c.links) {
      std::string target = l.target;
      if (target[0] == '@') target = base_ + target.substr(1);
      ASSERT_EQ(::symlink(target.c_str(), file(l.name).c_str()), 0);
      ASSERT_EQ(::lchown(file(l.name).c_str(), l.owner, l.owner), 0);
    }
    Snapshot before = testsupport::snapshot(base_);

    const RunResult r = run(c.runner, {"source.wav", c.dst, "2"});
    EXPECT_EQ(r.err, "");
    Snapshot after = testsupport::snapshot(base_);
    if (c.written == nullptr) {
      EXPECT_EQ(r.status, kCantOpenStatus);
      EXPECT_TRUE(ends_with(r.out, cant_open(c.printed))) << r.out;
      EXPECT_EQ(r.out.find("Converting to ADPCM"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
      EXPECT_EQ(testsupport::read_file(file(c.written)), expected);
      // A replaced file keeps its owner and mode.
      const std::string key = std::string("/") + c.written;
      if (before.count(key) != 0) {
        ASSERT_EQ(after.count(key), 1u);
        EXPECT_EQ(after[key].uid, before[key].uid);
        EXPECT_EQ(after[key].mode, before[key].mode);
      }
      before.erase(key);
      after.erase(key);
    }
    // Nothing else changed: the links, the files they name, no temporary file anywhere.
    EXPECT_TRUE(after == before) << "before:" << testsupport::describe(before)
                                 << "\nafter:" << testsupport::describe(after);

    for (const Link& l : c.links) ::unlink(file(l.name).c_str());
    if (c.written != nullptr && std::string(c.written) != "home/notes.txt") {
      ::unlink(file(c.written).c_str());
    }
  }
}

// Another user's file that the runner may write, in a sticky directory, and another user's
// FIFO there are written in place; the kernel's refusal of O_CREAT for them (with
// fs.protected_regular and fs.protected_fifos set) never meets the open.
TEST_F(OutputFileSharedDir, AnotherUsersFileInAStickyDirectoryIsOpenedWithoutCreatingIt) {
  if (const std::string why = testsupport::seccomp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The filter meets this architecture's open calls: a new file is refused under it.
  const std::function<void()> refuse = testsupport::refuse_open_with_create();
  const std::string probe = file("probe");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    refuse();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the filter let a creating open by";
  ASSERT_NE(::access(probe.c_str(), F_OK), 0);
  const Bytes expected = expected_output();
  const struct {
    const char* what;
    bool fifo;
  } cases[] = {{"a file writable by all", false}, {"a FIFO", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = file("sticky/THEIRS.ZVD");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    } else {
      testsupport::write_file(name, std::string("theirs\n"));
    }
    const ino_t ino = give_to_user_b(name);
    ASSERT_NE(ino, ino_t{0});
    struct stat st {};

    Bytes got;
    std::thread reader;
    if (c.fifo) {
      reader = std::thread([&] {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::uint8_t buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
        ::close(fd);
      });
    }
    RunOptions options;
    options.in_child = [refuse = testsupport::refuse_open_with_create()] {
      ::alarm(20);  // a FIFO nobody reads would hold the run up
      refuse();
    };
    const RunResult r = run(kUserA, {"source.wav", "sticky/theirs", "2"}, options);
    if (reader.joinable()) {
      // A reader still waiting for a writer (the run never opened the FIFO) is let go.
      const int writer = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      reader.join();
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
    EXPECT_EQ(c.fifo ? got : testsupport::read_file(name), expected);
    // The same file, still B's, with its mode, and nothing beside it.
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(st.st_uid, kUserB);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(testsupport::list_dir(file("sticky")), std::vector<std::string>{"THEIRS.ZVD"});
    ::unlink(name.c_str());
  }
}

// In a sticky directory only the owner of a file or of the directory may rename over the file:
// another user's file that the runner may write is written in place (the same file, its owner
// and mode kept), and one in the runner's own sticky directory is replaced through a temporary
// file as anywhere else.
TEST_F(OutputFileSharedDir, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
  const Bytes expected = expected_output();
  const struct {
    const char* what;
    const char* dst;   // DstFile
    const char* name;  // the file B owns there, as the program names it
    bool in_place;
  } cases[] = {
      {"root's sticky directory", "sticky/mine", "sticky/MINE.ZVD", true},
      {"B's own sticky directory", "b-sticky/mine", "b-sticky/MINE.ZVD", true},
      {"the runner's sticky directory", "a-sticky/mine", "a-sticky/MINE.ZVD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = file(c.name);
    testsupport::write_file(name, std::string("theirs\n"));
    const ino_t ino = give_to_user_b(name);
    ASSERT_NE(ino, ino_t{0});
    struct stat st {};

    const RunResult r = run(kUserA, {"source.wav", c.dst, "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::read_file(name), expected);
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino == ino, c.in_place);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    if (c.in_place) {
      EXPECT_EQ(st.st_uid, kUserB);
    }
    const std::string where = std::string(c.name).substr(0, std::string(c.name).find('/'));
    EXPECT_EQ(testsupport::list_dir(file(where)), std::vector<std::string>{"MINE.ZVD"});
    ::unlink(name.c_str());
  }
}

// Exchanges the entries `a` and `b` (renameat2 with RENAME_EXCHANGE) without pause, as user
// `uid`, in a process of its own, for as long as this lives.
class EntrySwapper {
 public:
  EntrySwapper(unsigned uid, const std::string& a, const std::string& b) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  ~EntrySwapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;

 private:
  pid_t pid_ = -1;
};

// Reads whatever is written into the FIFO `name` for as long as this lives, so that a writer
// never waits.
class FifoReader {
 public:
  explicit FifoReader(const std::string& name)
      : fd_(::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)), thread_([this] {
          char buf[65536];
          while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) (void)!::read(fd_, buf, sizeof buf);
          }
        }) {}
  ~FifoReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A destination written in place is opened as the file that was checked. Another user who may
// rename entries in the directory, exchanging the checked entry with a link to the runner's
// own file between the check and the open, had voxmill overwrite that file (where the kernel's
// fs.protected_symlinks is 0; where it is 1 the kernel refused to follow the link). The same
// exchange with another file, which no kernel setting covers, tries the program's own check:
// a hard link to a file of root's, in a directory that is not sticky, put back before every
// run. Each run converts or refuses ("Can't open", status 5); none writes the victim.
TEST_F(OutputFileSharedDir, AnEntryExchangedBetweenTheCheckAndTheOpenIsNeverWritten) {
  ASSERT_EQ(::mkdir(file("keep").c_str(), 0700), 0);
  testsupport::write_file(file("etc/secret"), std::string("root's\n"));
  ASSERT_EQ(::chmod(file("etc/secret").c_str(), 0600), 0);
  const auto bytes_of = [](const std::string& name) {
    const auto b = testsupport::read_file(name);
    return std::string(b.begin(), b.end());
  };
  const struct {
    const char* what;
    unsigned runner;
    unsigned swapper;
    const char* dst;    // DstFile
    const char* entry;  // what the program names: B's file or FIFO, or root's FIFO
    bool fifo;
    const char* other;   // the entry exchanged with it
    const char* victim;  // the file that must stay as it was
    bool hard_link;      // `other` is a hard link to the victim (else a link of B's to it)
    int runs;
  } cases[] = {
      {"A through B's file", kUserA, kUserB, "sticky/mine", "sticky/MINE.ZVD", false, "sticky/lnk",
       "home/notes.txt", false, 200},
      {"root through B's FIFO", kRoot, kUserB, "sticky/pipe", "sticky/PIPE.ZVD", true, "sticky/lnk",
       "etc/secret", false, 100},
      {"root through its own FIFO and another file", kRoot, kRoot, "open/pipe", "open/PIPE.ZVD",
       true, "open/other", "keep/victim", true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = file(c.entry);
    const std::string other = file(c.other);
    const std::string victim = file(c.victim);
    if (c.hard_link) testsupport::write_file(victim, std::string("root's\n"));
    const std::string victim_bytes = bytes_of(victim);
    // The entries as they stand before a run: the destination, and what is exchanged with it.
    const auto arrange = [&] {
      ::unlink(entry.c_str());
      ::unlink(other.c_str());
      if (c.fifo) {
        ASSERT_EQ(::mkfifo(entry.c_str(), 0666), 0);
      } else {
        testsupport::write_file(entry, std::string("theirs\n"));
      }
      ASSERT_EQ(::chmod(entry.c_str(), 0666), 0);
      if (c.hard_link) {
        ASSERT_EQ(::link(victim.c_str(), other.c_str()), 0);
      } else {
        ASSERT_EQ(::symlink(victim.c_str(), other.c_str()), 0);
      }
      ASSERT_EQ(::lchown(entry.c_str(), c.swapper, c.swapper), 0);
      ASSERT_EQ(::lchown(other.c_str(), c.swapper, c.swapper), 0);
    };
    arrange();
    std::unique_ptr<FifoReader> reader;
    if (c.fifo) reader = std::make_unique<FifoReader>(entry);
    int overwritten = 0;
    int converted = 0;
    for (int run_no = 0; run_no < c.runs; ++run_no) {
      RunResult r;
      {
        EntrySwapper swapper(c.swapper, entry, other);
        r = run(c.runner, {"source.wav", c.dst, "2"});
      }
      EXPECT_TRUE(r.status == 0 || r.status == kCantOpenStatus) << r.status << r.out;
      converted += r.status == 0 ? 1 : 0;
      if (bytes_of(victim) != victim_bytes) {
        ++overwritten;
        testsupport::write_file(victim, victim_bytes);
      }
      if (c.hard_link) {
        reader.reset();
        arrange();
        reader = std::make_unique<FifoReader>(entry);
      }
    }
    EXPECT_EQ(overwritten, 0) << "of " << c.runs << " runs";
    std::printf("[ info ] %s: %d runs, %d converted, %d overwrote the victim\n", c.what, c.runs,
                converted, overwritten);
    reader.reset();
    ::unlink(entry.c_str());
    ::unlink(other.c_str());
  }
}

}  // namespace
