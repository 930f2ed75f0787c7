// The fax log scanner under stress, through the real platform and real files: a log that
// another process appends to, truncates and replaces while it is read; lines of any length;
// zero bytes; binary garbage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "faxreaper/faxlog.hpp"
#include "tests/support/tempdir.hpp"

namespace {

const std::string kActive = " ... Send or Spool in progress";
const std::string kQuiet = " ... no fax activity";

// One reading of `path` with its messages checked; returns the count.
int reading(const std::string& path) {
  console::Capture capture;
  const int count = faxreaper::read_fax_log(path.c_str());
  EXPECT_EQ(capture.text(), "\nRead " + path + (count > 0 ? kActive : kQuiet));
  return count;
}

// A piece of exactly 255 characters whose fifth field is Send.
std::string active_piece() {
  std::string piece = "a,b,c,d,Send,";
  piece.resize(255, 'x');
  return piece;
}

TEST(FaxLogStress, LinesOfAnyLengthAreReadInPieces) {
  struct Case {
    const char* name;
    std::string log;
    int expected;
  };
  std::vector<Case> cases = {
      {"an empty line", "\n", 0},
      {"254 characters", "a,b,c,d,Send," + std::string(241, 'x') + "\n", 1},
      {"one piece of 255 and the line feed alone", active_piece() + "\n", 1},
      {"two pieces", active_piece() + active_piece() + "\n", 2},
      {"1000 pieces", "", 1000},
      {"40000 pieces (10 MB in one line)", "", 40000},
      {"a megabyte without a separator", std::string(1 << 20, 'x') + "\n", 0},
      {"a megabyte of commas", std::string(1 << 20, ',') + "\n", 0},
      {"a megabyte of quotes", std::string(1 << 20, '"') + "\n", 0},
      {"300 characters: the second piece counts from its own start",
       std::string(255, 'y') + "a,b,c,d,Spool,z," + std::string(29, 'q') + "\n", 1},
  };
  for (int i = 0; i < 1000; ++i) cases[4].log += active_piece();
  cases[4].log += "\n";
  for (int i = 0; i < 40000; ++i) cases[5].log += active_piece();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("fax.log");
    testsupport::write_file(path, c.log);
    EXPECT_EQ(reading(path), c.expected);
  }
}

TEST(FaxLogStress, ZeroBytesEndTheTextOfTheirPiece) {
  // A piece is scanned as a string: a zero byte ends it there.
  struct Case {
    const char* name;
    std::string log;
    int expected;
  };
  const Case cases[] = {
      {"after the status field", std::string("a,b,c,d,Send,\0x\n", 16), 1},
      {"inside the status field", std::string("a,b,c,d,Se\0nd,x\n", 16), 0},
      {"before the status field", std::string("a,b\0,c,d,Send,x\n", 16), 0},
      {"first in the line", std::string("\0a,b,c,d,Send,x\n", 16), 0},
      {"between lines", std::string("a,b,c,d,Send,x\n\0\0\0a,b,c,d,Spool,x\n", 33), 1},
      {"zero bytes only", std::string(100000, '\0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("fax.log");
    testsupport::write_file(path, c.log);
    EXPECT_EQ(reading(path), c.expected);
  }
}

TEST(FaxLogStress, BinaryGarbageIsReadToTheEnd) {
  // Random bytes without 0x1A (which would end the data), with active lines mixed in: each
  // active line follows a line feed, so it starts a piece of its own.
  std::uint32_t x = 12345;
  std::string log;
  int active = 0;
  for (int block = 0; block < 2000; ++block) {
    for (int i = 0; i < 2000; ++i) {
      x = x * 1664525u + 1013904223u;
      char c = static_cast<char>(x >> 24);
      if (c == '\x1a') c = ' ';
      log += c;
    }
    log += "\na,b,c,d,Sending,x\n";
    ++active;
  }
  testsupport::TempDir dir;
  const std::string path = dir.file("fax.log");
  testsupport::write_file(path, log);
  const int count = reading(path);
  // The garbage may hold active pieces of its own; the planted lines all count.
  EXPECT_GE(count, active);
  EXPECT_LE(count, static_cast<int>(log.size() / 5));
}

TEST(FaxLogStress, ALogChangedWhileItIsReadGivesOnlyPossibleCounts) {
  testsupport::TempDir dir;
  const std::string path = dir.file("fax.log");
  const std::string line = "01/02/97,10:11,555-1234,Fax,Sending,3\n";
  constexpr int kMaxLines = 20000;
  testsupport::write_file(path, line);

  // The fax program's part, in a process of its own: appends, truncates and replaces the log
  // for a while, never letting it hold more than kMaxLines lines.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::string block;
    for (int i = 0; i < 100; ++i) block += line;
    int lines = 1;
    unsigned round = 0;
    while (std::chrono::steady_clock::now() < end) {
      ++round;
      if (round % 7 == 0) {
        // Replaced: a new file renamed over the old one.
        const std::string fresh = path + ".new";
        std::FILE* f = std::fopen(fresh.c_str(), "wb");
        if (f == nullptr) ::_exit(1);
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        if (std::rename(fresh.c_str(), path.c_str()) != 0) ::_exit(1);
        lines = 1;
      } else if (round % 5 == 0 || lines + 100 > kMaxLines) {
        if (::truncate(path.c_str(), 0) != 0) ::_exit(1);
        lines = 0;
      } else {
        // Appended in small writes, as a program that logs line by line does: a reader may
        // meet a line that is only partly written.
        std::FILE* f = std::fopen(path.c_str(), "ab");
        if (f == nullptr) ::_exit(1);
        std::setvbuf(f, nullptr, _IONBF, 0);
        for (std::size_t at = 0; at < block.size(); at += 17) {
          std::fwrite(block.data() + at, 1, std::min<std::size_t>(17, block.size() - at), f);
        }
        std::fclose(f);
        lines += 100;
      }
    }
    ::_exit(0);
  }

  int readings = 0;
  int max_seen = 0;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(writer, &status, WNOHANG);
    if (done == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
    const int count = reading(path);
    ASSERT_GE(count, 0) << "the log was always there to open";
    ASSERT_LE(count, kMaxLines);
    max_seen = std::max(max_seen, count);
    ++readings;
  }
  EXPECT_GT(readings, 10);
  EXPECT_GT(max_seen, 1) << "no reading met the log while it grew";
  // Once the writer has stopped, a reading sees exactly what is there.
  const auto bytes = testsupport::read_file(path);
  EXPECT_EQ(reading(path), static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')));
}

TEST(FaxLogStress, ALogThatIsAFifoIsReadWithoutWaitingForItsWriter) {
  // A writer holds the FIFO open: what it has written is read, and its silence afterwards ends
  // the data instead of stalling the watchdog.
  for (int lines : {0, 3}) {
    SCOPED_TRACE(std::to_string(lines) + " lines written");
    testsupport::TempDir dir;
    const std::string path = dir.file("fax.log");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A reader of our own keeps the FIFO open, so the writer's open and writes never wait.
    const int keep = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      for (int i = 0; i < lines; ++i) {
        if (::write(fd, "a,b,c,d,Send,x\n", 15) != 15) ::_exit(1);
      }
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::alarm(20);  // a reading that waited for the writer would end the test here
    EXPECT_EQ(reading(path), lines);
    ::alarm(0);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(keep);
  }
}

}  // namespace
