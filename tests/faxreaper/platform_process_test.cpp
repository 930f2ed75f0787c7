// The listing file, the listing command runner and the kill, against real files and real
// processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "faxstop.hpp"
#include "other_user.hpp"
#include "pidns.hpp"
#include "platform_posix.hpp"
#include "process.hpp"
#include "short_waits.hpp"
#include "tempdir.hpp"

namespace faxreaper {
namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Runs `line` with its output into FILE, made as the lookup makes the listing file; returns
// run_command's result (false, too, when the file cannot be made).
bool run_into(const char* line, const char* file) {
  const int fd = posix::create_listing(file);
  if (fd < 0) return false;
  const bool ok = posix::run_command(line, fd);
  ::close(fd);
  return ok;
}

// Started with RUN_COMMAND_LINE in its environment, this test binary only runs that command line
// into the file OUT and exits: a copy of it placed in some directory shows where programs are
// looked up first.
const bool kRunCommandMode = [] {
  if (const char* line = std::getenv("RUN_COMMAND_LINE")) {
    std::_Exit(run_into(line, "OUT") ? 0 : 1);
  }
  return false;
}();

// Started with STOP_FAX_PROGRAM in its environment, this test binary only runs the ending step
// on the system's platform (its waits cut short) in the current directory, and exits with 10 more
// than what the step returned.
const bool kStopFaxProgramMode = [] {
  if (std::getenv("STOP_FAX_PROGRAM") != nullptr) {
    testsupport::ShortWaits sys(10);
    const int result = stop_fax_program(sys);
    std::fflush(stdout);
    std::_Exit(10 + result);
  }
  return false;
}();

std::string text_of(const std::string& path) {
  const auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// A program that writes each argument on a line of its own, and the word "ran" into MARK.
void write_probe(const std::string& path, const std::string& tag) {
  write_file(path,
             "#!/bin/sh\necho " + tag + " > \"$(dirname \"$0\")/MARK\"\nprintf '%s\\n' \"$@\"\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::create_directory(dir_.file("bin"));
    std::filesystem::create_directory(dir_.file("work"));
    cwd_.emplace(dir_.file("work"));
    ::setenv("PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    cwd_.reset();
  }

  TempDir dir_;
  std::optional<testsupport::ScopedChdir> cwd_;
  std::string old_path_;
};

TEST_F(RunCommandTest, RunsTheProgramWithoutAShellIntoTheGivenFile) {
  write_probe(dir_.file("bin/PROBE"), "path");
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(run_into("PROBE /C $HOME 'a b' *  >  $$$$$$$$.$$$", "$$$$$$$$.$$$"));
  ::umask(old_mask);
  EXPECT_EQ(text_of("$$$$$$$$.$$$"), "/C\n$HOME\n'a\nb'\n*\n");
  struct stat st {};
  ASSERT_EQ(::stat("$$$$$$$$.$$$", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RunCommandTest, TheResultTellsWhetherTheProgramRanAndSucceeded) {
  write_probe(dir_.file("bin/PROBE"), "path");
  write_file(dir_.file("bin/FAILS"), std::string("#!/bin/sh\necho partial\nexit 1\n"));
  write_file(dir_.file("bin/KILLED"), std::string("#!/bin/sh\nkill -9 $$\n"));
  write_file(dir_.file("bin/NOEXEC"), std::string("#!/bin/sh\n"));
  write_file(dir_.file("bin/BADINTERP"), std::string("#!/nonexistent/sh\n"));
  for (const char* name : {"FAILS", "KILLED", "BADINTERP"}) {
    ASSERT_EQ(::chmod(dir_.file(std::string("bin/") + name).c_str(), 0755), 0);
  }
  struct Case {
    const char* line;
    bool ok;
    const char* content;  // of the file, nullptr: not looked at
  } cases[] = {
      {"PROBE x >OUT", true, "x\n"},
      {"PROBE x > OUT y", true, "x\ny\n"},
      {"PROBE x>OUT", true, "x\n"},
      {"FAILS > OUT", false, "partial\n"},
      {"KILLED > OUT", false, ""},
      {"NOEXEC > OUT", false, ""},     // not executable: not found
      {"BADINTERP > OUT", false, ""},  // cannot be started
      {"NO_SUCH_PROGRAM_HERE /C > OUT", false, ""},
      {"PROBE > OUT > OTHER", false, ""},
      {"PROBE >", false, ""},
      {"   ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run_into(c.line, "OUT"), c.ok);
    EXPECT_EQ(text_of("OUT"), c.content);
    EXPECT_EQ(file_exists(dir_.file("bin/MARK")), c.ok);
    ::unlink(dir_.file("bin/MARK").c_str());
  }
  // A redirection with no file to write into runs nothing.
  EXPECT_FALSE(posix::run_command("PROBE > OUT", -1));
  EXPECT_FALSE(file_exists(dir_.file("bin/MARK")));
}

TEST_F(RunCommandTest, TheCurrentDirectoryIsSearchedOnlyWhenPathNamesIt) {
  write_probe(dir_.file("work/HERE"), "cwd");
  EXPECT_FALSE(run_into("HERE > OUT", "OUT"));
  EXPECT_EQ(text_of("OUT"), "");
  EXPECT_FALSE(file_exists(dir_.file("work/MARK")));
  ::setenv("PATH", (std::string("::") + dir_.file("bin")).c_str(), 1);  // empty entries
  EXPECT_FALSE(run_into("HERE > OUT", "OUT"));
  EXPECT_FALSE(file_exists(dir_.file("work/MARK")));
  ::setenv("PATH", ".:/usr/bin:/bin", 1);
  EXPECT_TRUE(run_into("HERE > OUT", "OUT"));
  EXPECT_TRUE(file_exists(dir_.file("work/MARK")));
}

// Where a program name without a slash is looked for: beside the running program (a build's
// bin/), then in the helper directory of an installation found from there
// (bin/../libexec/faxreaper, wherever the tree was unpacked), then along PATH.
TEST_F(RunCommandTest, TheOwnDirectoryThenTheHelperDirectoryThenPath) {
  // A copy of this test binary in a bin/ of its own; PROBEs where the case puts them.
  const std::string own = dir_.file("tree/bin");
  const std::string helper = dir_.file("tree/libexec/faxreaper");
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(helper);
  std::filesystem::copy_file("/proc/self/exe", own + "/runner");
  ASSERT_EQ(::chmod((own + "/runner").c_str(), 0755), 0);
  const struct {
    bool in_own, in_helper, on_path;
    const char* found;  // the directory whose PROBE ran
  } cases[] = {
      {true, true, true, "own"},
      {false, true, true, "helper"},
      {false, false, true, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    std::filesystem::remove(own + "/PROBE");
    std::filesystem::remove(helper + "/PROBE");
    std::filesystem::remove(dir_.file("bin/PROBE"));
    if (c.in_own) write_probe(own + "/PROBE", "own");
    if (c.in_helper) write_probe(helper + "/PROBE", "helper");
    if (c.on_path) write_probe(dir_.file("bin/PROBE"), "path");
    testsupport::RunOptions options;
    options.cwd = dir_.file("work");
    options.env_set = {"RUN_COMMAND_LINE=PROBE > OUT",
                       "PATH=" + dir_.file("bin") + ":/usr/bin:/bin"};
    const auto r = testsupport::run_program(own + "/runner", {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string ran;
    for (const std::string& dir : {own, helper, dir_.file("bin")}) {
      if (file_exists(dir + "/MARK")) ran += text_of(dir + "/MARK");
      std::filesystem::remove(dir + "/MARK");
    }
    EXPECT_EQ(ran, std::string(c.found) + "\n");
  }
}

// What may stand under the listing file's name when a lookup begins, put there by the user
// (another user's entries are tried in platform_process_listing_test.cpp): everything but a
// directory is removed, itself and never what it names, and the file is made anew, empty and
// owner-only.
TEST_F(RunCommandTest, CreateListingMakesTheFileAnew) {
  const std::string target = dir_.file("precious");
  struct Case {
    const char* what;
    void (*plant)(const char* target, const char* name);
    bool created;
  } cases[] = {
      {"nothing", [](const char*, const char*) {}, true},
      {"an earlier listing, read-only",
       [](const char*, const char* n) {
         write_file(n, std::string(" 0BAD 0 0 FAXWORKS.EXE\n"));
         ::chmod(n, 0444);
       },
       true},
      {"a symbolic link", [](const char* t, const char* n) { EXPECT_EQ(::symlink(t, n), 0); },
       true},
      {"a dangling symbolic link",
       [](const char*, const char* n) { EXPECT_EQ(::symlink("nowhere", n), 0); }, true},
      {"a hard link", [](const char* t, const char* n) { EXPECT_EQ(::link(t, n), 0); }, true},
      {"a FIFO", [](const char*, const char* n) { ::mkfifo(n, 0600); }, true},
      {"a directory", [](const char*, const char* n) { ::mkdir(n, 0700); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target, std::string("keep me"));
    c.plant(target.c_str(), kListFile);
    ::alarm(20);  // a creation that waited on the FIFO would end the test here
    const int fd = posix::create_listing(kListFile);
    ::alarm(0);
    EXPECT_EQ(fd >= 0, c.created);
    EXPECT_EQ(text_of(target), "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(file_exists("nowhere"));
    if (fd >= 0) {
      struct stat held {};
      struct stat named {};
      ASSERT_EQ(::fstat(fd, &held), 0);
      ASSERT_EQ(::lstat(kListFile, &named), 0);
      EXPECT_TRUE(S_ISREG(named.st_mode));
      EXPECT_EQ(named.st_ino, held.st_ino);
      EXPECT_EQ(named.st_size, 0);
      EXPECT_EQ(named.st_mode & 07777, 0600u);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
      ::close(fd);
    } else {
      struct stat named {};
      ASSERT_EQ(::lstat(kListFile, &named), 0);
      EXPECT_TRUE(S_ISDIR(named.st_mode));
    }
    std::filesystem::remove_all(kListFile);
  }
}

// The listing file is deleted only while its name still leads to the file the lookup made.
TEST_F(RunCommandTest, RemoveIfHeldRemovesOnlyTheFileHeld) {
  struct Case {
    const char* what;
    void (*after)(const char* name);
    bool gone;
  } cases[] = {
      {"still the same file", [](const char*) {}, true},
      {"replaced by another file",
       [](const char* n) {
         ::unlink(n);
         write_file(n, std::string("other"));
       },
       false},
      {"replaced by a symbolic link to it",
       [](const char* n) {
         ::rename(n, "moved");
         EXPECT_EQ(::symlink("moved", n), 0);
       },
       false},
      {"already gone", [](const char* n) { ::unlink(n); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = posix::create_listing(kListFile);
    ASSERT_GE(fd, 0);
    c.after(kListFile);
    posix::remove_if_held(kListFile, fd);
    ::close(fd);
    EXPECT_EQ(!file_exists(kListFile), c.gone);
    ::unlink(kListFile);
    ::unlink("moved");
  }
}

// The listing file as the lookup has it from the system's platform: the command's output read
// back from its start through the file itself, then the name removed; a link that stood under
// the name beforehand leads nowhere into it.
TEST_F(RunCommandTest, TheListingFileReadsWhatTheCommandWrote) {
  write_probe(dir_.file("bin/PROBE"), "path");
  const std::string target = dir_.file("elsewhere");
  struct Case {
    const char* what;
    void (*plant)(const char* target, const char* name);
  } cases[] = {
      {"nothing", [](const char*, const char*) {}},
      {"a symbolic link", [](const char* t, const char* n) { EXPECT_EQ(::symlink(t, n), 0); }},
      {"a hard link", [](const char* t, const char* n) { EXPECT_EQ(::link(t, n), 0); }},
  };
  SystemPlatform sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target, std::string(" 0007 0 0 FAXWORKS.EXE\n"));
    c.plant(target.c_str(), kListFile);
    const std::unique_ptr<ListingFile> listing = sys.create_listing(kListFile);
    ASSERT_NE(listing, nullptr);
    ASSERT_TRUE(listing->run("PROBE 0009 > $$$$$$$$.$$$"));
    std::string text;
    char buf[3];  // several reads
    for (std::size_t got; (got = listing->read(buf, sizeof buf)) > 0;) text.append(buf, got);
    EXPECT_EQ(text, "0009\n");
    listing->remove();
    EXPECT_FALSE(file_exists(kListFile));
    EXPECT_EQ(text_of(target), " 0007 0 0 FAXWORKS.EXE\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    ::unlink(dir_.file("bin/MARK").c_str());
  }
  // A command that fails is reported so; one that cannot be created gives no file.
  const std::unique_ptr<ListingFile> listing = sys.create_listing(kListFile);
  ASSERT_NE(listing, nullptr);
  EXPECT_FALSE(listing->run("NO_SUCH_PROGRAM_HERE /C > $$$$$$$$.$$$"));
  listing->remove();
  ASSERT_EQ(::mkdir(kListFile, 0700), 0);
  EXPECT_EQ(sys.create_listing(kListFile), nullptr);
  ::rmdir(kListFile);
}

// A `sleep 30`; `deaf`: with SIGTERM ignored (which the exec keeps); `uid`: run as that user.
pid_t spawn_sleeper(bool deaf = false, uid_t uid = 0) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (deaf) std::signal(SIGTERM, SIG_IGN);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::close(ready[0]);
    ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The write end closes with the exec: then the signal disposition and the user are in place.
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

TEST(DosKillProcess, EndsARunningProcessWithSigterm) {
  SystemPlatform sys;
  const pid_t pid = spawn_sleeper();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid), ListingTime{}),
            NO_ERROR);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Reaped: there is no such process any more.
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid), ListingTime{}),
            ERROR_INVALID_PROCID);
}

TEST(DosKillProcess, AProcessIgnoringSigtermIsKilledForReal) {
  SystemPlatform sys;
  const pid_t pid = spawn_sleeper(true);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid), ListingTime{}),
            NO_ERROR);
  const auto took = std::chrono::steady_clock::now() - start;
  // Ended when the kill returns: it can be reaped at once.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_GE(took, std::chrono::milliseconds(kKillGraceMs));
  EXPECT_LT(took, std::chrono::milliseconds(2 * kKillGraceMs));
}

// The kill reaches only the process that the listing it is given named. Here the listed process
// ends after the listing and its id is handed on deliberately to a new process (the PID
// namespace's ns_last_pid set to the id before it): the kill finds the id vanished and leaves
// the new process alone. Before the start time was compared, it got SIGTERM and SIGKILL, and
// the kill reported success. A process listed and still there is killed as before.
TEST(DosKillProcess, AProcessThatTookAListedIdIsNeverSignalled) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  TempDir dir;
  SystemPlatform sys;
  // A listing run, and the moment it began.
  const auto listing = [&] {
    const std::unique_ptr<ListingFile> file = sys.create_listing(dir.file("listing").c_str());
    if (file == nullptr) {
      ADD_FAILURE() << "no listing file";
      return ListingTime{};
    }
    EXPECT_TRUE(file->run("/bin/true"));
    file->remove();
    EXPECT_NE(file->began().tick, 0u);
    return file->began();
  };

  const pid_t still = spawn_sleeper();
  ASSERT_GT(still, 0);
  const ListingTime first = listing();
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(still), first), NO_ERROR);
  ::waitpid(still, nullptr, 0);

  const pid_t listed = spawn_sleeper();
  ASSERT_GT(listed, 0);
  const ListingTime second = listing();
  ::kill(listed, SIGKILL);
  ASSERT_EQ(::waitpid(listed, nullptr, 0), listed);
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << listed - 1;
  }
  const pid_t taker = spawn_sleeper();
  ASSERT_GT(taker, 0);
  if (taker != listed) {
    ::kill(taker, SIGKILL);
    ::waitpid(taker, nullptr, 0);
    GTEST_SKIP() << "the id could not be handed on (ns_last_pid)";
  }
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(taker), second),
            ERROR_INVALID_PROCID);
  EXPECT_EQ(::waitpid(taker, nullptr, WNOHANG), 0) << "the process that took the id was ended";
  ::kill(taker, SIGKILL);
  ::waitpid(taker, nullptr, 0);
}

TEST(ProcessOwner, IsTheRealUserIdOfTheProcess) {
  SystemPlatform sys;
  EXPECT_EQ(sys.user_id(), ::getuid());
  const pid_t own = spawn_sleeper();
  ASSERT_GT(own, 0);
  std::uint32_t uid = 0xFFFFFFFFu;
  EXPECT_TRUE(sys.process_owner(static_cast<std::uint32_t>(own), &uid));
  EXPECT_EQ(uid, ::getuid());
  ::kill(own, SIGKILL);
  ::waitpid(own, nullptr, 0);
  // Ended and reaped: there is no owner to tell.
  EXPECT_FALSE(sys.process_owner(static_cast<std::uint32_t>(own), &uid));
  EXPECT_FALSE(sys.process_owner(0, &uid));
  if (!testsupport::machine_root()) {
    GTEST_SKIP() << "a process of another user needs the machine's root to start";
  }
  const pid_t other = spawn_sleeper(false, 1234);
  ASSERT_GT(other, 0);
  EXPECT_TRUE(sys.process_owner(static_cast<std::uint32_t>(other), &uid));
  EXPECT_EQ(uid, 1234u);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(DosKillProcess, AZombieIsReportedAsSuch) {
  SystemPlatform sys;
  const pid_t pid = spawn_sleeper();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // not reaped
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid), ListingTime{}),
            ERROR_ZOMBIE_PROCESS);
  ::waitpid(pid, nullptr, 0);
}

TEST(DosKillProcess, IdsThatNameNoSingleProcess) {
  // Run in a child with a process group of its own, so that a kill() of group 0 or of every
  // process could not reach the test runner.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    SystemPlatform sys;
    const bool ok =
        sys.DosKillProcess(DKP_PROCESS, 0, ListingTime{}) == ERROR_INVALID_PROCID &&
        sys.DosKillProcess(DKP_PROCESS, 0x80000000u, ListingTime{}) == ERROR_INVALID_PROCID;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was signalled";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The real user id of process `pid` as /proc shows it in this namespace; -1 when unknown.
uid_t process_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

TEST(DosKillProcess, ARefusedSignalIsAccessDenied) {
  // Process 1 refuses the signal of a user who does not own it. Root signals it as "nobody";
  // an ordinary user (or root of a user namespace, who cannot become another user) owns it in
  // a container or namespace started as that user, where there is nobody to be refused.
  const bool as_nobody = testsupport::machine_root();
  if (!as_nobody && process_uid(1) == ::getuid()) {
    GTEST_SKIP() << "process 1 is this user's own (a container or namespace started as this "
                    "user): no signal to it is refused";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    SystemPlatform sys;
    ::_exit(sys.DosKillProcess(DKP_PROCESS, 1, ListingTime{}) == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A fax program whose main thread has ended while its other threads go on (its main thread
// shows Z) runs until its last thread ends: both lookups list it, and it is killed. Before, it
// was neither listed nor killed, and the step reported that it was not running.
TEST(DosKillProcess, AProgramWhoseMainThreadHasEndedIsFoundAndKilled) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  TempDir dir;
  const std::string fax = dir.file("FAXWORKS.EXE");
  std::filesystem::copy_file(TEST_LEADERLESS_BIN, fax);
  const pid_t pid = testsupport::start_program(fax, {"60"});
  ASSERT_GT(pid, 0);
  if (!testsupport::wait_until_main_thread_ended(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the main thread did not end alone";
  }

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::RunOptions options;
  options.cwd = dir.path();
  options.env_set = {
      "STOP_FAX_PROGRAM=1",
      "PATH=" + std::filesystem::path(PSTAT_BIN).parent_path().string() + ":/usr/bin:/bin"};
  options.env_unset = {"DISPLAY"};
  const auto r = testsupport::run_program(self, {}, options);
  ::kill(pid, SIGKILL);  // if it is still there
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(r.status, 10 + kStopped) << r.err;
  const std::string found = "\n" + fax + " PID=" + std::to_string(pid);
  EXPECT_EQ(r.out, found + found + " ... killed!");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(file_exists(dir.file(kListFile)));
}

// A fax program that no kill can end: process 1 of a PID namespace of its own, with the ending
// step run inside that namespace, where SIGTERM and SIGKILL never reach it. It is found, killed
// in vain for the two grace periods and reported with ERROR_TIMEOUT; the step says it failed.
TEST(DosKillProcess, AProgramThatOutlivesSigkillIsReportedAsStillThere) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  TempDir dir;
  const std::string fax = dir.file("FAXWORKS.EXE");
  std::filesystem::copy_file("/bin/sleep", fax);
  ASSERT_EQ(::chmod(fax.c_str(), 0755), 0);
  testsupport::NamespaceInit init(fax, {"60"});
  ASSERT_TRUE(init.ok()) << init.error();

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::RunOptions options;
  options.env_set = {
      "STOP_FAX_PROGRAM=1",
      "PATH=" + std::filesystem::path(PSTAT_BIN).parent_path().string() + ":/usr/bin:/bin"};
  options.env_unset = {"DISPLAY"};
  const auto start = std::chrono::steady_clock::now();
  const auto r = testsupport::run_program(testsupport::NamespaceInit::kNsenter,
                                          init.enter(dir.path(), self, {}), options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 10 + kKillFailed) << r.err;
  const std::string found = "\n" + fax + " PID=1";
  EXPECT_EQ(r.out, found + found + "DosKillProcess error: return code = 640");
  EXPECT_GE(took, std::chrono::milliseconds(2 * kKillGraceMs));
  EXPECT_TRUE(init.running()) << "the fax program was ended after all";
  EXPECT_FALSE(file_exists(dir.file(kListFile)));
}

}  // namespace
}  // namespace faxreaper
