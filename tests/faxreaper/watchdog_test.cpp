// The polling schedule as a state machine, on the in-memory platform: each wait the schedule
// asks for returns at once, is recorded, and puts the log into the state the next reading is to
// find. The ending step finds no fax program: it only shows that it ran.
#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "argv.hpp"
#include "ascii.hpp"
#include "console.hpp"
#include "fake_platform.hpp"
#include "platform.hpp"

namespace faxreaper {
namespace {

using testsupport::FakePlatform;

enum class Log {
  Quiet,      // finished jobs only
  Active,     // a send in progress
  OpenError,  // present, but the open fails (as when held with exclusive sharing)
  Directory,  // a directory stands under the log's name
  Device,     // a device stands under the log's name: it exists, and is refused by the open
  Gone,       // nothing under the log's name
};

// The fake platform with the log's states laid out over the schedule's waits.
class Schedule {
 public:
  Schedule(std::string path, std::vector<Log> readings, const console::Capture* capture)
      : path_(std::move(path)), readings_(std::move(readings)), capture_(capture) {
    fake.on_sleep = [this](FakePlatform& f, std::uint32_t ms) {
      if (f.count("create_listing") != 0) return;  // the ending step's own wait
      waits.push_back(ms);
      text_at_wait.push_back(capture_->text());
      // Beyond the table the log is gone, which ends any schedule that would run on.
      const std::size_t i = waits.size() - 1;
      prepare(i < readings_.size() ? readings_[i] : Log::Gone);
    };
  }

  FakePlatform fake;
  std::vector<std::uint32_t> waits;       // the schedule's, before the ending step
  std::vector<std::string> text_at_wait;  // the output so far, at each of them

  // The log is only ever reached under its path as typed.
  bool only_the_log_reached() const {
    for (const std::string& call : fake.calls) {
      for (const char* op : {"DosQueryPathInfo ", "open "}) {
        if (call.rfind(op, 0) == 0 && call != op + path_) return false;
      }
    }
    return true;
  }

 private:
  void prepare(Log state) {
    fake.remove_file(path_);
    switch (state) {
      case Log::Quiet:
      case Log::OpenError:
        fake.write_file(path_, "\"01/02/97\",\"10:11\",Out,\"555-1234\",Sent OK,3\r\n");
        break;
      case Log::Active:
        fake.write_file(path_,
                        "\"01/02/97\",\"10:11\",Out,\"555-1234\",Sent OK,3\r\n"
                        "\"01/02/97\",\"10:14\",Out,\"555-9876\",Sending,1\r\n");
        break;
      case Log::Directory:
        fake.make_directory(path_);
        break;
      case Log::Device:
        fake.write_file(path_, "");
        break;
      case Log::Gone:
        break;
    }
    if (state == Log::OpenError || state == Log::Device) fake.refuse_open(path_);
  }

  std::string path_;
  std::vector<Log> readings_;
  const console::Capture* capture_;
};

// Runs the watchdog with the given arguments on the schedule's platform.
int run_with(Schedule* schedule, const std::vector<std::string>& args) {
  testsupport::Argv argv(args);
  return run(schedule->fake, argv.argc(), argv.argv());
}

std::string upper(const std::string& s) { return ascii::to_upper(s); }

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
    const std::string path = "/var/fax/fax.log";  // nothing there before the first wait
    const std::string shown = upper(path);
    console::Capture capture;
    Schedule fake(path, c.readings, &capture);
    EXPECT_EQ(run_with(&fake, {"faxreaper", path}), c.status);
    EXPECT_EQ(fake.waits, c.waits);
    EXPECT_EQ(fake.fake.count("DosQueryPathInfo"), c.waits.size());
    EXPECT_TRUE(fake.only_the_log_reached());
    const std::string announced = "\nWaiting 60 seconds till reading " + shown;
    ASSERT_FALSE(fake.text_at_wait.empty());
    EXPECT_EQ(fake.text_at_wait[0], announced);
    EXPECT_EQ(capture.text(), announced + reading_messages(c.readings, c.waits.size(), shown));
    // The fax program is dealt with after two quiet readings, and never when the log is gone.
    EXPECT_EQ(!fake.fake.commands.empty(), c.status == 0);
    EXPECT_EQ(fake.fake.sleeps.size(), c.waits.size() + (c.status == 0 ? 1 : 0));
  }
}

// A fax program that cannot even be looked for is not "dealt with": status 3.
TEST(Schedule, NoListingEndsWithStatus3) {
  const std::string path = "/var/fax/fax.log";
  console::Capture capture;
  Schedule fake(path, {Log::Quiet, Log::Quiet}, &capture);
  fake.fake.failing_lookup = 0;
  EXPECT_EQ(run_with(&fake, {"faxreaper", path}), 3);
  const std::string shown = upper(path);
  EXPECT_EQ(capture.text(), "\nWaiting 60 seconds till reading " + shown +
                                reading_messages({Log::Quiet, Log::Quiet}, 2, shown) +
                                "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".");
  EXPECT_TRUE(fake.fake.commands.empty());
  EXPECT_EQ(fake.fake.count("WinBeginEnumWindows"), 0u);
}

// Without /proc no reading could open the log and no listing be made: the watchdog says so at
// once and ends with the status of a listing that cannot be made, before any wait, reading or
// lookup. Before, it waited its minute and then read "open error" every 2 seconds for ever.
TEST(Schedule, WithoutProcEndsAtOnceWithStatus3) {
  const std::string path = "/var/fax/fax.log";
  console::Capture capture;
  Schedule fake(path, {Log::Quiet, Log::Quiet}, &capture);
  fake.fake.proc = false;
  EXPECT_EQ(run_with(&fake, {"faxreaper", path}), kStatusNoListing);
  EXPECT_EQ(capture.text(),
            "\n/proc is not mounted: faxreaper cannot read the log, list the processes or end "
            "one.");
  EXPECT_EQ(fake.fake.calls, std::vector<std::string>{"proc_mounted"});
}

// The statuses of faxreaper, one row for each way a run ends: 0 once the fax program has ended
// or was not running (an id that vanished before the kill, or a zombie, has ended too), 4 when
// it is still there after the kill or the kill was refused, 3 without a listing, 2 without a
// log, 1 without arguments. The messages stay as they are; only the status tells them apart.
TEST(Schedule, EachEndingHasItsStatus) {
  const std::string running = " 0042 0001 0001 C:\\FAX\\FAXWORKS.EXE\n";
  const std::string found = "\nC:\\FAX\\FAXWORKS.EXE PID=66";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<Log> readings;
    std::vector<std::string> listings;
    std::vector<FakePlatform::Window> windows;
    std::uint32_t kill_result;
    int failing_lookup;
    int status;
    std::string ending;  // the messages after the readings
  } cases[] = {
      {"not running", {"faxreaper", "fax.log"}, {Log::Quiet, Log::Quiet}, {""}, {}, 0, -1, 0, ""},
      {"asked to close, and gone",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running, ""},
       {{6, true, 66}},
       0,
       -1,
       0,
       found + " ... WM_QUIT sent!"},
      {"killed",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running},
       {},
       0,
       -1,
       0,
       found + found + " ... killed!"},
      {"vanished before the kill (303)",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running},
       {},
       ERROR_INVALID_PROCID,
       -1,
       0,
       found + found + "DosKillProcess error: return code = 303"},
      {"a zombie (217)",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running},
       {},
       ERROR_ZOMBIE_PROCESS,
       -1,
       0,
       found + found + "DosKillProcess error: return code = 217"},
      {"the kill refused (5)",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running},
       {{6, true, 66}},
       ERROR_ACCESS_DENIED,
       -1,
       4,
       found + " ... WM_QUIT sent!" + found + "DosKillProcess error: return code = 5"},
      {"still there after the kill (640)",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running},
       {},
       ERROR_TIMEOUT,
       -1,
       4,
       found + found + "DosKillProcess error: return code = 640"},
      {"no second listing",
       {"faxreaper", "fax.log"},
       {Log::Quiet, Log::Quiet},
       {running},
       {},
       0,
       1,
       3,
       found + "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\"."},
      {"no log", {"faxreaper", "fax.log"}, {Log::Gone}, {}, {}, 0, -1, 2, ""},
      {"no arguments", {"faxreaper"}, {}, {}, {}, 0, -1, 1, "\nfaxreaper <path_to_fax.log>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console::Capture capture;
    Schedule fake("fax.log", c.readings, &capture);
    fake.fake.listings = c.listings;
    fake.fake.windows = c.windows;
    fake.fake.kill_result = c.kill_result;
    fake.fake.failing_lookup = c.failing_lookup;
    EXPECT_EQ(run_with(&fake, c.args), c.status);
    const std::string readings =
        c.args.size() < 2 ? ""
                          : "\nWaiting 60 seconds till reading FAX.LOG" +
                                reading_messages(c.readings, fake.waits.size(), "FAX.LOG");
    EXPECT_EQ(capture.text(), readings + c.ending);
  }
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
    Schedule fake("unused", {}, &capture);
    EXPECT_EQ(run_with(&fake, c.args), kStatusUsage);
    EXPECT_EQ(capture.text(), c.text);
    EXPECT_TRUE(fake.waits.empty());
    EXPECT_TRUE(fake.fake.calls.empty());
  }
}

// "-h" alone is "--help", as for voxmill: the help at once, nothing waited for or read. Before,
// it was taken for the log path, and a minute later "-H does not exist".
TEST(Schedule, HelpAlone) {
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    console::Capture capture;
    Schedule fake("unused", {}, &capture);
    EXPECT_EQ(run_with(&fake, {"faxreaper", option}), kStatusDone);
    EXPECT_EQ(capture.text().rfind("Usage: faxreaper path_to_fax.log\n", 0), 0u);
    EXPECT_TRUE(fake.fake.calls.empty());
  }
}

// "-h", "--help" and "--version" are options only as the one argument: a log path that merely
// looks like one is polled like any other.
TEST(Schedule, OptionLookalikesAreLogPaths) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"faxreaper", "./--help"},
                                               {"faxreaper", "--help", "--version"},
                                               {"faxreaper", "./-h"},
                                               {"faxreaper", "-h", "-h"}}) {
    SCOPED_TRACE(args[1]);
    console::Capture capture;
    Schedule fake(args[1], {Log::Quiet, Log::Quiet}, &capture);
    EXPECT_EQ(run_with(&fake, args), 0);
    EXPECT_EQ(fake.waits, (std::vector<std::uint32_t>{60000, 2000}));
    EXPECT_EQ(capture.text().rfind("\nWaiting 60 seconds till reading " + upper(args[1]), 0), 0u);
  }
}

TEST(Schedule, ArgumentsAfterTheLogAreIgnored) {
  const std::string path = "/var/fax/fax.log";
  console::Capture capture;
  Schedule fake(path, {Log::Quiet, Log::Quiet}, &capture);
  EXPECT_EQ(run_with(&fake, {"faxreaper", path, "/var/fax/other.log", "-x"}), 0);
  EXPECT_TRUE(fake.only_the_log_reached());
  EXPECT_EQ(fake.waits, (std::vector<std::uint32_t>{60000, 2000}));
}

// The messages show the path upper-cased (a to z only); the file is reached as typed, so a file
// under the upper-cased name alone is not the log.
TEST(Schedule, PathShownUpperCasedButReachedAsTyped) {
  const std::string typed = "/var/fax/Fax-\xc3\xa4.log";
  const std::string shown = upper(typed);
  ASSERT_EQ(shown.substr(shown.size() - 11), "/FAX-\xc3\xa4.LOG");
  {
    console::Capture capture;
    Schedule fake(typed, {Log::Active, Log::Quiet, Log::Quiet}, &capture);
    EXPECT_EQ(run_with(&fake, {"faxreaper", typed}), 0);
    EXPECT_EQ(capture.text(),
              "\nWaiting 60 seconds till reading " + shown +
                  reading_messages({Log::Active, Log::Quiet, Log::Quiet}, 3, shown));
  }
  {
    console::Capture capture;
    Schedule fake(typed, {Log::Gone}, &capture);
    fake.fake.write_file("/var/fax/FAX-\xc3\xa4.LOG", "a,b,c,d,Sent,x\n");
    EXPECT_EQ(run_with(&fake, {"faxreaper", typed}), 2);
    EXPECT_EQ(capture.text(),
              "\nWaiting 60 seconds till reading " + shown + "\n" + shown + " does not exist");
  }
}

}  // namespace
}  // namespace faxreaper
