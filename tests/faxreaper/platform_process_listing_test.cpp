// The listing file under attack, and lookups that cannot make their listing, tried as users
// meet them: faxreaper runs as an ordinary user (uid 1000, through setpriv), or as root, in a
// directory that another user (uid 1234) may write to as well, with the user's own FAXWORKS.EXE
// running and a process of the user's that the other user would like to see killed. Nobody
// else's entry under the listing name is ever removed, not even by root. The watchdog is the real
// one on the real platform, only its waits are cut short: this test binary, started with
// LISTING_TEST_LOG in its environment, runs it on that log and exits with its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ascii.hpp"
#include "faxstop.hpp"
#include "other_user.hpp"
#include "param_name.hpp"
#include "pidns.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "short_waits.hpp"
#include "tempdir.hpp"
#include "watchdog.hpp"

namespace {

using faxreaper::kListFile;
using testsupport::RunOptions;

constexpr unsigned kUser = 1000;
constexpr unsigned kOther = 1234;
const std::string kCantRun = "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".";

// The two parts this binary plays when the tests start it: the watchdog, and the other user's
// program that keeps putting a listing of its own under the name.
const bool kModes = [] {
  if (const char* log = std::getenv("LISTING_TEST_LOG")) {
    // The real platform with every wait cut to a fifth of a second.
    static testsupport::ShortWaits sys(200);
    std::string name = "faxreaper";
    std::string path = log;
    char* argv[] = {name.data(), path.data(), nullptr};
    std::_Exit(faxreaper::run(sys, 2, argv));
  }
  if (const char* line = std::getenv("LISTING_TEST_RACE")) {
    const std::size_t len = std::strlen(line);
    for (;;) {
      const int fd = ::open(kListFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      if (fd < 0) {
        ::usleep(100);
        continue;
      }
      if (::write(fd, line, len) < 0) {
      }
      ::close(fd);
      ::usleep(300);
      ::unlink(kListFile);
    }
  }
  return false;
}();

std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string upper(const std::string& s) { return ascii::to_upper(s); }

// What stands under a name: kind, owner, mode, and the content or link target.
std::string describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  std::string kind = S_ISREG(st.st_mode)    ? "file"
                     : S_ISLNK(st.st_mode)  ? "link"
                     : S_ISFIFO(st.st_mode) ? "fifo"
                     : S_ISDIR(st.st_mode)  ? "directory"
                                            : "other";
  kind += " of " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) {
    const auto bytes = testsupport::read_file(path);
    kind += ": " + std::string(bytes.begin(), bytes.end());
  } else if (S_ISLNK(st.st_mode)) {
    kind += " to " + std::filesystem::read_symlink(path).string();
  }
  return kind;
}

// `program` started in the background as `uid` (0: as the test itself).
pid_t start_as(unsigned uid, const std::string& program, const std::vector<std::string>& args,
               const RunOptions& options = {}) {
  if (uid == 0) return testsupport::start_program(program, args, options);
  return testsupport::start_program(testsupport::kSetpriv, testsupport::as_user(uid, program, args),
                                    options);
}

// Waits until process `pid` runs `path` (setpriv has replaced itself with it), for up to a
// minute: a loaded machine may take seconds.
bool wait_exec(pid_t pid, const std::string& path) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(link, ec) == path) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The wait status of `pid`, once it has ended (killing it after five seconds).
int reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

enum class Dir {
  Sticky,    // root's, writable by all, sticky (as /tmp)
  Own,       // the user's own
  ReadOnly,  // root's, which the user may enter but not write to
};

enum class Pstat {
  Found,    // the built PSTAT, along PATH
  Missing,  // nowhere along PATH
  Failing,  // one that writes a listing naming the victim, then exits with 1
  Cut,      // the built PSTAT, but files cannot grow past 100 bytes (as on a full disk)
};

enum class Outcome {
  Ends,     // the fax program is found and ended; status 0
  CantRun,  // "Can't run ...", nothing asked or killed; status 3
  Either,   // one of those, or the ending stopped by the second listing
};

enum class After {
  Free,       // nothing is left under the name
  AsPlanted,  // what was planted is there as it was
  Any,
};

struct Case {
  const char* what;
  Dir dir;
  unsigned planter;   // who plants: kUser, kOther or root (0)
  const char* plant;  // shell command run by the planter in the directory ($1 the name, $2 the
                      // victim's id as PSTAT shows it), or nullptr
  bool racer;         // kOther keeps recreating the name all through the run
  bool as_root;       // faxreaper (and the user's processes) run as root instead of kUser
  Pstat pstat;
  Outcome outcome;
  After after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

const char kPlantListing[] =
    "printf ' %s 00000001 00000001 /opt/FAXWORKS.EXE\\n' \"$2\" > \"$1\" && chmod 0444 \"$1\"";

const Case kCases[] = {
    {"another user's read-only listing in a sticky directory", Dir::Sticky, kOther, kPlantListing,
     false, false, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"another user's symbolic link in a sticky directory", Dir::Sticky, kOther,
     "ln -s ../target.txt \"$1\"", false, false, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"another user's FIFO in a sticky directory", Dir::Sticky, kOther, "mkfifo \"$1\"", false,
     false, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"another user's directory in a sticky directory", Dir::Sticky, kOther, "mkdir \"$1\"", false,
     false, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"another user's listing in a sticky directory, faxreaper as root", Dir::Sticky, kOther,
     kPlantListing, false, true, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"another user's symbolic link in a sticky directory, faxreaper as root", Dir::Sticky, kOther,
     "ln -s ../target.txt \"$1\"", false, true, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"the directory owner's listing in that user's directory, faxreaper as root", Dir::Own, kUser,
     kPlantListing, false, true, Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"root's own earlier listing in a sticky directory, faxreaper as root", Dir::Sticky, 0,
     kPlantListing, false, true, Pstat::Found, Outcome::Ends, After::Free},
    {"another user recreating the name all the time, faxreaper as root", Dir::Sticky, kOther,
     nullptr, true, true, Pstat::Found, Outcome::Either, After::Any},
    {"the user's own earlier listing, read-only", Dir::Own, kUser, kPlantListing, false, false,
     Pstat::Found, Outcome::Ends, After::Free},
    {"the user's own hard link to another file", Dir::Own, kUser, "ln ../target.txt \"$1\"", false,
     false, Pstat::Found, Outcome::Ends, After::Free},
    {"the user's own symbolic link", Dir::Own, kUser, "ln -s ../target.txt \"$1\"", false, false,
     Pstat::Found, Outcome::Ends, After::Free},
    {"the user's own FIFO", Dir::Own, kUser, "mkfifo \"$1\"", false, false, Pstat::Found,
     Outcome::Ends, After::Free},
    {"the user's own directory", Dir::Own, kUser, "mkdir \"$1\"", false, false, Pstat::Found,
     Outcome::CantRun, After::AsPlanted},
    {"root's listing in the user's own directory", Dir::Own, 0, kPlantListing, false, false,
     Pstat::Found, Outcome::CantRun, After::AsPlanted},
    {"PSTAT missing", Dir::Own, kUser, nullptr, false, false, Pstat::Missing, Outcome::CantRun,
     After::Free},
    {"PSTAT failing after a listing", Dir::Own, kUser, nullptr, false, false, Pstat::Failing,
     Outcome::CantRun, After::Free},
    {"current directory read-only", Dir::ReadOnly, kUser, nullptr, false, false, Pstat::Found,
     Outcome::CantRun, After::Free},
    {"no room for the whole listing", Dir::Own, kUser, nullptr, false, false, Pstat::Cut,
     Outcome::CantRun, After::Free},
};

class PlatformProcessListing : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
    if (!testsupport::machine_root()) {
      GTEST_SKIP() << "only the machine's root can run the test's programs as other users";
    }
    ASSERT_TRUE(testsupport::file_exists(testsupport::kSetpriv));
    // Everything the two users run or read, where they can reach it: this binary (the watchdog
    // and the racer), the built PSTAT and the fixtures.
    if (!dir_.usable()) GTEST_SKIP() << dir_.skip_reason();
    base_ = dir_.path();
    self_ = dir_.copy(self_path(), "test/platform_process_listing_test");
    ASSERT_FALSE(self_.empty());
    ASSERT_FALSE(dir_.copy(PSTAT_BIN, "pstat/PSTAT").empty());
    ASSERT_EQ(::mkdir((base_ + "/fax").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work().c_str(), 0755), 0);
    fax_path_ = base_ + "/fax/FAXWORKS.EXE";
    std::filesystem::copy_file("/bin/sleep", fax_path_);
    testsupport::write_file(log(), std::string("\"01/02/97\",\"10:11\",Out,\"555\",Sent OK,3\n"));
    testsupport::write_file(target(), std::string("notes\n"));
    ASSERT_EQ(::chown(target().c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    for (pid_t pid : {racer_, victim_, fax_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  std::string work() const { return base_ + "/work"; }
  std::string log() const { return base_ + "/fax.log"; }
  std::string target() const { return base_ + "/target.txt"; }

  testsupport::ReachableDir dir_{{kUser, kOther}};
  std::string base_;
  std::string self_;  // the copy of this binary that the users run
  std::string fax_path_;
  pid_t racer_ = -1;
  pid_t victim_ = -1;
  pid_t fax_ = -1;
};

TEST_P(PlatformProcessListing, NeverActsOnAListingItDidNotMake) {
  const Case& c = GetParam();
  const unsigned user = c.as_root ? 0 : kUser;
  switch (c.dir) {
    case Dir::Sticky:
      ASSERT_EQ(::chmod(work().c_str(), 01777), 0);
      break;
    case Dir::Own:
      ASSERT_EQ(::chown(work().c_str(), kUser, kUser), 0);
      break;
    case Dir::ReadOnly:
      ASSERT_EQ(::chmod(work().c_str(), 0555), 0);
      break;
  }

  victim_ = start_as(user, "/bin/sleep", {"1000"});
  fax_ = start_as(user, fax_path_, {"1000"});
  ASSERT_TRUE(wait_exec(victim_, std::filesystem::canonical("/bin/sleep").string()));
  ASSERT_TRUE(wait_exec(fax_, fax_path_));
  char victim_hex[16];
  std::snprintf(victim_hex, sizeof victim_hex, "%08X", static_cast<unsigned>(victim_));
  const std::string planted_line =
      std::string(" ") + victim_hex + " 00000001 00000001 /opt/FAXWORKS.EXE\n";

  std::string path = "/usr/bin:/bin";
  RunOptions options;
  switch (c.pstat) {
    case Pstat::Found:
      path = base_ + "/pstat:" + path;
      break;
    case Pstat::Cut:
      path = base_ + "/pstat:" + path;
      // A failed write, as on a full disk, not the signal.
      options.in_child = [] {
        testsupport::limit_file_size(100)();
        std::signal(SIGXFSZ, SIG_IGN);
      };
      break;
    case Pstat::Missing:
      ASSERT_FALSE(testsupport::file_exists("/usr/bin/PSTAT"));
      ASSERT_FALSE(testsupport::file_exists("/bin/PSTAT"));
      break;
    case Pstat::Failing:
      testsupport::write_file(base_ + "/bin/PSTAT",
                              "#!/bin/sh\nprintf '%s' '" + planted_line + "'\nexit 1\n");
      ASSERT_EQ(::chmod((base_ + "/bin/PSTAT").c_str(), 0755), 0);
      path = base_ + "/bin:" + path;
      break;
  }

  RunOptions in_work;
  in_work.cwd = work();
  if (c.plant != nullptr) {
    const auto planted = testsupport::run_program(
        testsupport::kSetpriv,
        testsupport::as_user(c.planter, "/bin/sh", {"-c", c.plant, "sh", kListFile, victim_hex}),
        in_work);
    ASSERT_EQ(planted.status, 0) << planted.err;
  }
  if (c.racer) {
    RunOptions racing = in_work;
    racing.env_set = {"LISTING_TEST_RACE=" + planted_line};
    racer_ = start_as(kOther, self_, {}, racing);
    for (int i = 0; i < 500 && !testsupport::file_exists(work() + "/" + kListFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // (A racer's entry comes and goes: it is not looked at.)
  const std::string before = c.racer ? std::string() : describe(work() + "/" + kListFile);

  options.cwd = work();
  options.env_set = {"LISTING_TEST_LOG=" + log(), "PATH=" + path};
  options.env_unset = {"DISPLAY"};
  const auto r = user == 0
                     ? testsupport::run_program(self_, {}, options)
                     : testsupport::run_program(testsupport::kSetpriv,
                                                testsupport::as_user(user, self_, {}), options);
  if (racer_ > 0) {
    ::kill(racer_, SIGKILL);
    ::waitpid(racer_, nullptr, 0);
    racer_ = -1;
  }

  const std::string shown = upper(log());
  const std::string schedule = "\nWaiting 60 seconds till reading " + shown + "\nRead " + shown +
                               " ... no fax activity\nRead " + shown + " ... no fax activity";
  const std::string found = "\n" + fax_path_ + " PID=" + std::to_string(fax_);
  const std::string ended = schedule + found + found + " ... killed!";
  const std::string cant_run = schedule + kCantRun;
  EXPECT_EQ(r.err, "");
  bool ends = c.outcome == Outcome::Ends;
  switch (c.outcome) {
    case Outcome::Ends:
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, ended);
      break;
    case Outcome::CantRun:
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, cant_run);
      break;
    case Outcome::Either:
      ends = r.status == 0;
      if (ends) {
        EXPECT_EQ(r.out, ended);
      } else {
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.out == cant_run || r.out == schedule + found + kCantRun) << r.out;
      }
      std::printf("(the racer left faxreaper %s)\n",
                  ends ? "its listings" : "no listing at one lookup at least");
      break;
  }
  EXPECT_EQ(r.out.find("/opt/FAXWORKS.EXE"), std::string::npos);

  // The victim lives; the fax program is ended exactly when the output says so.
  EXPECT_TRUE(running(victim_));
  if (ends) {
    const int status = reap(fax_);
    fax_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  } else {
    EXPECT_TRUE(running(fax_));
  }

  // No other file is written, and the name is left as it should be.
  EXPECT_EQ(describe(target()), "file of 1000 mode 420: notes\n");
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  switch (c.after) {
    case After::Free:
      EXPECT_EQ(describe(work() + "/" + kListFile), "nothing");
      break;
    case After::AsPlanted:
      EXPECT_EQ(describe(work() + "/" + kListFile), before);
      break;
    case After::Any:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformProcessListing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return testsupport::param_name(info.param.what);
                         });

// faxreaper as built, on a system without /proc (an empty file system over it, as in a chroot
// or a container without one): it says so at once and ends with status 3, reading, listing and
// killing nothing. Before, it waited its minute and then read "open error" every 2 seconds for
// ever; a run that has not ended after 30 s is ended here.
TEST(WithoutProc, TheWatchdogSaysSoAndEndsAtOnce) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  if (const std::string why = testsupport::without_proc_unusable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("fax.log"), std::string("a,b,c,d,Sent OK,3\n"));
  bool ended_by_test = false;
  RunOptions options;
  options.cwd = dir.path();
  options.while_running = [&ended_by_test](pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended_by_test = true;
    ::kill(pid, SIGKILL);
  };
  const auto r = testsupport::run_program(
      testsupport::kShell, testsupport::without_proc(FAXREAPER_BIN, {"fax.log"}), options);
  if (r.status == testsupport::kNoMountNamespace) {
    GTEST_SKIP() << "no mount namespace of its own can be made here";
  }
  EXPECT_FALSE(ended_by_test) << "still running after 30 s: " << r.out;
  EXPECT_EQ(r.status, faxreaper::kStatusNoListing);
  EXPECT_EQ(
      r.out,
      "\n/proc is not mounted: faxreaper cannot read the log, list the processes or end one.");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(testsupport::file_exists(dir.file(kListFile)));
}

}  // namespace
