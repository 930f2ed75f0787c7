// A fax log of a gigabyte is read with the memory of a small one: one reading through the
// system's platform, and the whole watchdog, the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ascii.hpp"
#include "faxlog.hpp"
#include "pidns.hpp"
#include "platform_posix.hpp"
#include "tempdir.hpp"

namespace {

struct ReadingFigures {
  int count = -1;
  long max_rss_kb = 0;
};

// One reading of the log in a child process of its own, so its peak resident size is that of
// a reading alone: what the watchdog's process needs for it.
ReadingFigures read_in_child(const std::string& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    faxreaper::SystemPlatform sys;
    const int count = faxreaper::read_fax_log(sys, path.c_str());
    if (::write(pipe_fds[1], &count, sizeof count) != sizeof count) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ReadingFigures figures;
  if (::read(pipe_fds[0], &figures.count, sizeof figures.count) != sizeof figures.count) {
    figures.count = -2;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  figures.max_rss_kb = usage.ru_maxrss;
  return figures;
}

TEST(FaxLogLarge, OneGigabyteLogIsReadWithFlatMemory) {
  testsupport::TempDir dir;
  const std::string small = dir.file("small.log");
  const std::string big = dir.file("big.log");
  // A log of realistic lines: one in eight shows a send in progress.
  std::string block;
  int active_per_block = 0;
  for (int i = 0; block.size() < (1 << 20) - 64; ++i) {
    const bool active = i % 8 == 0;
    active_per_block += active ? 1 : 0;
    char line[96];
    std::snprintf(line, sizeof line,
                  "\"12/%02d/97\",\"%02d:%02d\",\"555-%04d\",\"Fax\",\"%s\",\"%d\"\r\n", i % 28 + 1,
                  i % 24, i % 60, i % 10000, active ? "Sending" : "Received", i % 9);
    block += line;
  }
  testsupport::write_file(small, block);
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 1024; ++i)
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  const ReadingFigures a = read_in_child(small);
  const ReadingFigures b = read_in_child(big);
  EXPECT_EQ(a.count, active_per_block);
  EXPECT_EQ(b.count, active_per_block * 1024);
  std::printf("[ figures ] peak RSS reading a %zu-byte log: %ld kB; a %zu-byte log: %ld kB\n",
              block.size(), a.max_rss_kb, block.size() * 1024, b.max_rss_kb);
  EXPECT_LT(b.max_rss_kb - a.max_rss_kb, 8 * 1024) << "memory grows with the log";
}

// The whole watchdog, the real program, over a quiet log: it waits its minute, reads the log
// twice and ends. Its peak resident size for a 1 GB log is that for a small one.
TEST(FaxLogLarge, TheWatchdogReadsAOneGigabyteLogWithFlatMemory) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  testsupport::TempDir dir;
  std::string block;
  for (int i = 0; block.size() < (1 << 20) - 64; ++i) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "\"12/%02d/97\",\"10:%02d\",\"555-%04d\",\"Fax\",\"Received\",\"2\"\r\n",
                  i % 28 + 1, i % 60, i % 10000);
    block += line;
  }
  const std::string small = dir.file("small.log");
  const std::string big = dir.file("big.log");
  testsupport::write_file(small, block);
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 1024; ++i) {
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  // Both run at once, so the minute's wait is spent only once.
  struct Run {
    std::string log;
    std::string out_path;
    pid_t pid = -1;
    int status = -1;
    long max_rss_kb = 0;
  };
  Run runs[2] = {{small, dir.file("small.out")}, {big, dir.file("big.out")}};
  std::fflush(stdout);
  for (Run& run : runs) {
    run.pid = ::fork();
    ASSERT_GE(run.pid, 0);
    if (run.pid == 0) {
      const int out = ::open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      // No display, and the lookup runs in this test's own PID namespace: the ending step
      // finds no fax program.
      ::unsetenv("DISPLAY");
      ::setenv("PATH", "/nonexistent", 1);
      ::execl(FAXREAPER_BIN, FAXREAPER_BIN, run.log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  for (Run& run : runs) {
    rusage usage{};
    int wstatus = 0;
    ASSERT_EQ(::wait4(run.pid, &wstatus, 0, &usage), run.pid);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.max_rss_kb = usage.ru_maxrss;
    const auto out = testsupport::read_file(run.out_path);
    const std::string text(out.begin(), out.end());
    const std::string shown = ascii::to_upper(run.log);
    const std::string reading = "\nRead " + shown + " ... no fax activity";
    EXPECT_EQ(run.status, 0) << text;
    EXPECT_EQ(text.rfind("\nWaiting 60 seconds till reading " + shown + reading + reading, 0), 0u)
        << text;
  }
  std::printf(
      "[ figures ] peak RSS of faxreaper over a %zu-byte log: %ld kB; a %zu-byte log: %ld kB\n",
      block.size(), runs[0].max_rss_kb, block.size() * 1024, runs[1].max_rss_kb);
  EXPECT_LT(runs[1].max_rss_kb - runs[0].max_rss_kb, 8 * 1024) << "memory grows with the log";
}

}  // namespace
