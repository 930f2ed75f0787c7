// The polling schedule as a state machine: a fake platform records the waits the schedule asks
// for (returning at once) and, during each wait, puts the log into the state the next reading
// is to find. The log is a real file; readings, existence tests and opens are real unless a
// case makes an open fail. The ending step's services are inert: it only shows that it ran.
#include "faxreaper/watchdog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "faxreaper/platform.hpp"
#include "tests/support/tempdir.hpp"

namespace faxreaper {
namespace {

using testsupport::TempDir;

enum class Log {
  Quiet,      // finished jobs only
  Active,     // a send in progress
  OpenError,  // present, but the open fails (as when held with exclusive sharing)
  Directory,  // a directory stands under the log's name
  Device,     // a symbolic link to a character device (/dev/zero) stands under the log's name
  Gone,       // nothing under the log's name
};

class SchedulePlatform : public SystemPlatform {
 public:
  SchedulePlatform(std::string path, std::vector<Log> readings, const console::Capture* capture)
      : path_(std::move(path)), readings_(std::move(readings)), capture_(capture) {}

  std::vector<std::uint32_t> waits;       // the schedule's, before the ending step
  std::vector<std::string> text_at_wait;  // the output so far, at each of them
  std::vector<std::string> commands;      // listing commands of the ending step
  bool ending_started = false;
  int existence_tests = 0;

  void DosSleep(std::uint32_t ms) override {
    if (ending_started) return;  // the ending step's own wait
    waits.push_back(ms);
    text_at_wait.push_back(capture_->text());
    // Beyond the table the log is gone, which ends any schedule that would run on.
    const std::size_t i = waits.size() - 1;
    prepare(i < readings_.size() ? readings_[i] : Log::Gone);
  }
  bool DosQueryPathInfo(const char* path) override {
    ++existence_tests;
    EXPECT_EQ(path, path_);
    return SystemPlatform::DosQueryPathInfo(path);
  }
  int open_shared_readonly(const char* path) override {
    EXPECT_EQ(path, path_);
    return fail_open_ ? -1 : SystemPlatform::open_shared_readonly(path);
  }

  // The listing is an empty file of its own, or cannot be made at all.
  bool listing_fails = false;
  int create_listing(const char*) override {
    ending_started = true;
    return listing_fails ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  bool run_command(const char* cmdline, int) override {
    commands.push_back(cmdline);
    return true;
  }
  void DosDelete(const char*, int) override {}
  HENUM WinBeginEnumWindows(HWND) override { return 0; }
  HWND WinGetNextWindow(HENUM) override { return 0; }
  bool WinEndEnumWindows(HENUM) override { return true; }
  bool WinQueryWindowProcess(HWND, std::uint32_t*, std::uint32_t*) override { return false; }
  bool WinPostMsg(HWND, std::uint32_t, std::uintptr_t, std::uintptr_t) override { return false; }
  std::uint32_t DosKillProcess(std::uint32_t, std::uint32_t) override {
    ADD_FAILURE() << "kill requested";
    return ERROR_INVALID_PROCID;
  }

 private:
  void prepare(Log state) {
    std::filesystem::remove_all(path_);
    fail_open_ = state == Log::OpenError;
    switch (state) {
      case Log::Quiet:
      case Log::OpenError:
        testsupport::write_file(path_, "\"01/02/97\",\"10:11\",Out,\"555-1234\",Sent OK,3\r\n");
        break;
      case Log::Active:
        testsupport::write_file(path_,
                                "\"01/02/97\",\"10:11\",Out,\"555-1234\",Sent OK,3\r\n"
                                "\"01/02/97\",\"10:14\",Out,\"555-9876\",Sending,1\r\n");
        break;
      case Log::Directory:
        std::filesystem::create_directory(path_);
        break;
      case Log::Device:
        std::filesystem::create_symlink("/dev/zero", path_);
        break;
      case Log::Gone:
        break;
    }
  }

  std::string path_;
  std::vector<Log> readings_;
  const console::Capture* capture_;
  bool fail_open_ = false;
};

// Runs the watchdog with the given arguments under `fake`.
int run_with(SchedulePlatform* fake, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  set_platform(fake);
  const int status = run(static_cast<int>(args.size()), argv.data());
  set_platform(nullptr);
  return status;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The messages of the readings that `waits` led to, as `shown` shows the log.
std::string reading_messages(const std::vector<Log>& readings, std::size_t n,
                             const std::string& shown) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    const Log state = i < readings.size() ? readings[i] : Log::Gone;
    switch (state) {
      case Log::Quiet:
        text += "\nRead " + shown + " ... no fax activity";
        break;
      case Log::Active:
        text += "\nRead " + shown + " ... Send or Spool in progress";
        break;
      case Log::OpenError:
      case Log::Directory:
      case Log::Device:
        text += "\nRead " + shown + " ... open error";
        break;
      case Log::Gone:
        text += "\n" + shown + " does not exist";
        break;
    }
  }
  return text;
}

struct ScheduleCase {
  const char* name;
  std::vector<Log> readings;
  std::vector<std::uint32_t> waits;
  int status;
};

TEST(Schedule, StateMachine) {
  using L = Log;
  const ScheduleCase cases[] = {
      {"never any activity", {L::Quiet, L::Quiet}, {60000, 2000}, 0},
      {"activity at every reading, then quiet",
       {L::Active, L::Active, L::Active, L::Quiet, L::Quiet},
       {60000, 10000, 10000, 10000, 2000},
       0},
      {"activity, quiet, activity",
       {L::Active, L::Quiet, L::Active, L::Quiet, L::Quiet},
       {60000, 10000, 2000, 10000, 2000},
       0},
      {"one quiet reading, then activity resets the count",
       {L::Quiet, L::Active, L::Quiet, L::Quiet},
       {60000, 2000, 10000, 2000},
       0},
      {"quiet, open error, quiet", {L::Quiet, L::OpenError, L::Quiet}, {60000, 2000, 2000}, 0},
      {"open errors first",
       {L::OpenError, L::OpenError, L::Quiet, L::Quiet},
       {60000, 2000, 2000, 2000},
       0},
      {"open error between activity and quiet",
       {L::Active, L::OpenError, L::Quiet, L::Quiet},
       {60000, 10000, 2000, 2000},
       0},
      {"a directory is polled every 2 seconds until it is gone",
       {L::Directory, L::Directory, L::Directory, L::Directory, L::Directory, L::Gone},
       {60000, 2000, 2000, 2000, 2000, 2000},
       2},
      {"a device is an open error at every reading, never read",
       {L::Device, L::Device, L::Quiet, L::Device, L::Quiet},
       {60000, 2000, 2000, 2000, 2000},
       0},
      {"a directory replaced by a quiet log",
       {L::Directory, L::Quiet, L::Quiet},
       {60000, 2000, 2000},
       0},
      {"no log at the first reading", {L::Gone}, {60000}, 2},
      {"log deleted after activity", {L::Active, L::Gone}, {60000, 10000}, 2},
      {"log deleted after one quiet reading", {L::Quiet, L::Gone}, {60000, 2000}, 2},
      {"log deleted after an open error",
       {L::Quiet, L::OpenError, L::Gone},
       {60000, 2000, 2000},
       2},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("fax.log");  // nothing there before the first wait
    const std::string shown = upper(path);
    console::Capture capture;
    SchedulePlatform fake(path, c.readings, &capture);
    EXPECT_EQ(run_with(&fake, {"faxreaper", path}), c.status);
    EXPECT_EQ(fake.waits, c.waits);
    EXPECT_EQ(fake.existence_tests, static_cast<int>(c.waits.size()));
    const std::string announced = "\nWaiting 60 seconds till reading " + shown;
    ASSERT_FALSE(fake.text_at_wait.empty());
    EXPECT_EQ(fake.text_at_wait[0], announced);
    EXPECT_EQ(capture.text(), announced + reading_messages(c.readings, c.waits.size(), shown));
    // The fax program is dealt with after two quiet readings, and never when the log is gone.
    EXPECT_EQ(!fake.commands.empty(), c.status == 0);
  }
}

// A fax program that cannot even be looked for is not "dealt with": status 3.
TEST(Schedule, NoListingEndsWithStatus3) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  console::Capture capture;
  SchedulePlatform fake(path, {Log::Quiet, Log::Quiet}, &capture);
  fake.listing_fails = true;
  EXPECT_EQ(run_with(&fake, {"faxreaper", path}), 3);
  const std::string shown = upper(path);
  EXPECT_EQ(capture.text(), "\nWaiting 60 seconds till reading " + shown +
                                reading_messages({Log::Quiet, Log::Quiet}, 2, shown) +
                                "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".");
  EXPECT_TRUE(fake.commands.empty());
}

TEST(Schedule, Usage) {
  struct {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"faxreaper"}, "\nfaxreaper <path_to_fax.log>"},
      {{"/usr/bin/faxreaper"}, "\n/usr/bin/faxreaper <path_to_fax.log>"},
      {{}, "\nfaxreaper <path_to_fax.log>"},  // started with no argument vector at all
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    console::Capture capture;
    SchedulePlatform fake("unused", {}, &capture);
    EXPECT_EQ(run_with(&fake, c.args), 1);
    EXPECT_EQ(capture.text(), c.text);
    EXPECT_TRUE(fake.waits.empty());
    EXPECT_EQ(fake.existence_tests, 0);
  }
}

// "--help" and "--version" are options only as the one argument: a log path that merely looks
// like one is polled like any other.
TEST(Schedule, OptionLookalikesAreLogPaths) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"faxreaper", "./--help"}, {"faxreaper", "--help", "--version"}}) {
    SCOPED_TRACE(args[1]);
    console::Capture capture;
    SchedulePlatform fake(args[1], {Log::Quiet, Log::Quiet}, &capture);
    EXPECT_EQ(run_with(&fake, args), 0);
    EXPECT_EQ(fake.waits, (std::vector<std::uint32_t>{60000, 2000}));
    EXPECT_EQ(capture.text().rfind("\nWaiting 60 seconds till reading " + upper(args[1]), 0), 0u);
  }
}

TEST(Schedule, ArgumentsAfterTheLogAreIgnored) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  console::Capture capture;
  SchedulePlatform fake(path, {Log::Quiet, Log::Quiet}, &capture);
  EXPECT_EQ(run_with(&fake, {"faxreaper", path, dir.file("other.log"), "-x"}), 0);
  EXPECT_EQ(fake.waits, (std::vector<std::uint32_t>{60000, 2000}));
}

// The messages show the path upper-cased (a to z only); the file is reached as typed, so a file
// under the upper-cased name alone is not the log.
TEST(Schedule, PathShownUpperCasedButReachedAsTyped) {
  TempDir dir;
  const std::string typed = dir.file("Fax-\xc3\xa4.log");
  const std::string shown = upper(typed);
  ASSERT_EQ(shown.substr(shown.size() - 11), "/FAX-\xc3\xa4.LOG");
  {
    console::Capture capture;
    SchedulePlatform fake(typed, {Log::Active, Log::Quiet, Log::Quiet}, &capture);
    EXPECT_EQ(run_with(&fake, {"faxreaper", typed}), 0);
    EXPECT_EQ(capture.text(),
              "\nWaiting 60 seconds till reading " + shown +
                  reading_messages({Log::Active, Log::Quiet, Log::Quiet}, 3, shown));
  }
  {
    testsupport::write_file(dir.file("FAX-\xc3\xa4.LOG"), "a,b,c,d,Sent,x\n");
    console::Capture capture;
    SchedulePlatform fake(typed, {Log::Gone}, &capture);
    EXPECT_EQ(run_with(&fake, {"faxreaper", typed}), 2);
    EXPECT_EQ(capture.text(),
              "\nWaiting 60 seconds till reading " + shown + "\n" + shown + " does not exist");
  }
}

}  // namespace
}  // namespace faxreaper
