// The listing command runner and the kill, against real files and real processes.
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
#include <optional>
#include <string>
#include <thread>

#include "faxreaper/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace faxreaper {
namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Started with RUN_COMMAND_LINE in its environment, this test binary only runs that command line
// and exits: a copy of it placed in some directory shows where programs are looked up first.
const bool kRunCommandMode = [] {
  if (const char* line = std::getenv("RUN_COMMAND_LINE")) {
    SystemPlatform().run_command(line);
    std::_Exit(0);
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
  SystemPlatform sys_;
};

TEST_F(RunCommandTest, RunsTheProgramWithoutAShell) {
  write_probe(dir_.file("bin/PROBE"), "path");
  const mode_t old_mask = ::umask(022);
  sys_.run_command("PROBE /C $HOME 'a b' *  >  $$$$$$$$.$$$");
  ::umask(old_mask);
  EXPECT_EQ(text_of("$$$$$$$$.$$$"), "/C\n$HOME\n'a\nb'\n*\n");
  struct stat st {};
  ASSERT_EQ(::stat("$$$$$$$$.$$$", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RunCommandTest, Redirection) {
  write_probe(dir_.file("bin/PROBE"), "path");
  struct Case {
    const char* line;
    const char* file;
    const char* content;
  } cases[] = {
      {"PROBE x >OUT1", "OUT1", "x\n"},
      {"PROBE x > OUT2 y", "OUT2", "x\ny\n"},
      {"PROBE x>OUT3", "OUT3", "x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sys_.run_command(c.line);
    EXPECT_EQ(text_of(c.file), c.content);
  }
  // An earlier file is replaced.
  write_file("OUT4", std::string(100, 'z'));
  sys_.run_command("PROBE new > OUT4");
  EXPECT_EQ(text_of("OUT4"), "new\n");
}

TEST_F(RunCommandTest, AProgramNotFoundStillLeavesTheEmptyFile) {
  write_file("OUT", std::string("old"));
  sys_.run_command("NO_SUCH_PROGRAM_HERE /C > OUT");
  EXPECT_EQ(text_of("OUT"), "");
}

TEST_F(RunCommandTest, TheCurrentDirectoryIsSearchedOnlyWhenPathNamesIt) {
  write_probe(dir_.file("work/HERE"), "cwd");
  sys_.run_command("HERE > OUT");
  EXPECT_EQ(text_of("OUT"), "");
  EXPECT_FALSE(file_exists(dir_.file("work/MARK")));
  ::setenv("PATH", (std::string("::") + dir_.file("bin")).c_str(), 1);  // empty entries
  sys_.run_command("HERE > OUT");
  EXPECT_FALSE(file_exists(dir_.file("work/MARK")));
  ::setenv("PATH", ".:/usr/bin:/bin", 1);
  sys_.run_command("HERE > OUT");
  EXPECT_TRUE(file_exists(dir_.file("work/MARK")));
}

TEST_F(RunCommandTest, ASymbolicLinkUnderTheFileNameIsNotFollowed) {
  write_probe(dir_.file("bin/PROBE"), "path");
  const std::string target = dir_.file("precious");
  write_file(target, std::string("keep me"));
  ASSERT_EQ(::symlink(target.c_str(), "$$$$$$$$.$$$"), 0);
  sys_.run_command("PROBE /C > $$$$$$$$.$$$");
  EXPECT_EQ(text_of(target), "keep me");
  EXPECT_FALSE(file_exists(dir_.file("bin/MARK")));  // nothing ran
  EXPECT_EQ(sys_.open_listing("$$$$$$$$.$$$"), -1);
}

TEST_F(RunCommandTest, AFifoUnderTheFileNameNeitherHangsNorRuns) {
  write_probe(dir_.file("bin/PROBE"), "path");
  ASSERT_EQ(::mkfifo("$$$$$$$$.$$$", 0600), 0);
  sys_.run_command("PROBE /C > $$$$$$$$.$$$");
  EXPECT_FALSE(file_exists(dir_.file("bin/MARK")));
  EXPECT_EQ(sys_.open_listing("$$$$$$$$.$$$"), -1);
}

TEST_F(RunCommandTest, TheOwnDirectoryComesBeforePath) {
  // A copy of this test binary in a directory of its own, beside a PROBE; another PROBE on PATH.
  const std::string own = dir_.file("own");
  std::filesystem::create_directory(own);
  std::filesystem::copy_file("/proc/self/exe", own + "/runner");
  ASSERT_EQ(::chmod((own + "/runner").c_str(), 0755), 0);
  write_probe(own + "/PROBE", "own");
  write_probe(dir_.file("bin/PROBE"), "path");
  testsupport::RunOptions options;
  options.cwd = dir_.file("work");
  options.env_set = {"RUN_COMMAND_LINE=PROBE > OUT", "PATH=" + dir_.file("bin") + ":/usr/bin:/bin"};
  const auto r = testsupport::run_program(own + "/runner", {}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(own + "/MARK"));
  EXPECT_FALSE(file_exists(dir_.file("bin/MARK")));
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
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid)), NO_ERROR);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Reaped: there is no such process any more.
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid)), ERROR_INVALID_PROCID);
}

TEST(DosKillProcess, AProcessIgnoringSigtermIsKilledForReal) {
  SystemPlatform sys;
  const pid_t pid = spawn_sleeper(true);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid)), NO_ERROR);
  const auto took = std::chrono::steady_clock::now() - start;
  // Ended when the kill returns: it can be reaped at once.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_GE(took, std::chrono::milliseconds(kKillGraceMs));
  EXPECT_LT(took, std::chrono::milliseconds(2 * kKillGraceMs));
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
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root to start";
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
  EXPECT_EQ(sys.DosKillProcess(DKP_PROCESS, static_cast<std::uint32_t>(pid)), ERROR_ZOMBIE_PROCESS);
  ::waitpid(pid, nullptr, 0);
}

TEST(DosKillProcess, IdsThatNameNoSingleProcess) {
  // Run in a child with a process group of its own, so that a kill() of group 0 or of every
  // process could not reach the test runner.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    SystemPlatform sys;
    const bool ok = sys.DosKillProcess(DKP_PROCESS, 0) == ERROR_INVALID_PROCID &&
                    sys.DosKillProcess(DKP_PROCESS, 0x80000000u) == ERROR_INVALID_PROCID;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was signalled";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DosKillProcess, ARefusedSignalIsAccessDenied) {
  const pid_t child = ::fork();
  if (child == 0) {
    // As an ordinary user, init cannot be signalled.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    SystemPlatform sys;
    ::_exit(sys.DosKillProcess(DKP_PROCESS, 1) == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace faxreaper
