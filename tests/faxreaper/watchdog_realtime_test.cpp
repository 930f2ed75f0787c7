// The built faxreaper in real time against a real log that another process (a child of the
// test) appends to while it is polled. Each run takes a minute and more: the first wait alone
// is 60 seconds. The ending step runs for real, in a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ascii.hpp"
#include "pidns.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

std::string upper(const std::string& s) { return ascii::to_upper(s); }

// One step of the writer: at `at_ms` after the start, append `text` (or, with no text, delete
// the log).
struct WriterStep {
  long at_ms;
  const char* text;
};

// Starts the writer process; it carries out its steps on time and then exits. Only system calls
// in the child.
pid_t start_writer(const std::string& path, const std::vector<WriterStep>& steps) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const WriterStep& step : steps) {
    timespec at = start;
    at.tv_sec += step.at_ms / 1000;
    at.tv_nsec += (step.at_ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      ++at.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    if (step.text == nullptr) {
      ::unlink(path.c_str());
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) ::_exit(1);
    const std::size_t len = std::strlen(step.text);
    if (::write(fd, step.text, len) != static_cast<ssize_t>(len)) ::_exit(1);
    ::close(fd);
  }
  ::_exit(0);
}

void stop_writer(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

struct TimedRun {
  testsupport::RunResult result;
  double seconds;
};

TimedRun run_faxreaper(const TempDir& cwd, const std::string& log) {
  testsupport::RunOptions options;
  options.cwd = cwd.path();
  // No display to ask; the ending step runs PSTAT (beside faxreaper) in this test's own PID
  // namespace, where no fax program runs, so it finds and ends nothing.
  options.env_set = {"DISPLAY=", "PATH=/nonexistent"};
  const Clock::time_point start = Clock::now();
  TimedRun run;
  run.result = testsupport::run_program(FAXREAPER_BIN, {log}, options);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

const char kDone[] = "\"01/02/97\",\"10:11\",Out,\"+49 555 1234\",Sent OK,3,0:41,\"City Hall\"\r\n";

// A log that only grows with finished jobs: read at 60 and 62 seconds, then the fax program is
// dealt with (five seconds of the ending step) and the status is 0.
TEST(WatchdogRealTime, GrowingQuietLogEndsAfterTwoReadings) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  TempDir dir;
  const std::string log = dir.file("fax.log");
  std::vector<WriterStep> steps;
  for (long t = 0; t <= 75000; t += 250) steps.push_back({t, kDone});
  const pid_t writer = start_writer(log, steps);
  const TimedRun run = run_faxreaper(dir, log);
  stop_writer(writer);

  const std::string shown = upper(log);
  const std::string expected = "\nWaiting 60 seconds till reading " + shown + "\nRead " + shown +
                               " ... no fax activity\nRead " + shown + " ... no fax activity";
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.result.out.find("Read", expected.size()), std::string::npos);
  EXPECT_EQ(run.result.err, "");
  EXPECT_GE(run.seconds, 62.0 + 5.0);
  EXPECT_LT(run.seconds, 62.0 + 5.0 + 8.0);
}

// A send whose line is still being written at the first reading (its status field has no comma
// after it yet, so it is not yet a field): quiet at 60 s; the line is completed at 61 s, so the
// reading at 62 s shows activity and the next one comes 10 s later, after the log was deleted.
TEST(WatchdogRealTime, LineCompletedWhilePolledThenLogDeleted) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  TempDir dir;
  const std::string log = dir.file("fax.log");
  const pid_t writer =
      start_writer(log, {{0, kDone},
                         {30000, "\"01/02/97\",\"10:14\",Out,\"+49 555 9876\",Sending"},
                         {61000, ",1,0:00,\"Sales\"\r\n"},
                         {67000, nullptr}});
  const TimedRun run = run_faxreaper(dir, log);
  stop_writer(writer);

  const std::string shown = upper(log);
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(run.result.out, "\nWaiting 60 seconds till reading " + shown + "\nRead " + shown +
                                " ... no fax activity\nRead " + shown +
                                " ... Send or Spool in progress\n" + shown + " does not exist");
  EXPECT_EQ(run.result.err, "");
  EXPECT_GE(run.seconds, 72.0);
  EXPECT_LT(run.seconds, 72.0 + 6.0);
  EXPECT_FALSE(testsupport::file_exists(log));
}

}  // namespace
