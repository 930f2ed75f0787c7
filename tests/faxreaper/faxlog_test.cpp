// The fax log scanner: fields and lines in memory, whole readings of real log files.
#include "faxreaper/faxlog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "tests/support/tempdir.hpp"

namespace faxreaper {
namespace {

using testsupport::TempDir;

struct LineCase {
  const char* line;
  int result;
};

TEST(CheckLine, StatusFieldDecides) {
  const LineCase cases[] = {
      {"a,b,c,d,Send,x", 1},
      {"a,b,c,d,Send", 0},  // an unquoted last field has no separator and is never yielded
      {"a,b,c,d,Sending fax,x", 1},
      {"a,b,c,d,Spooled,x", 1},
      {"a,b,c,d,SEND,x", 0},
      {"a,b,c,d,send,x", 0},
      {"a,b,c,d,spool,x", 0},
      {"Send,Send,Send,Send,,x", 0},
      {"a,,c,d,Send,x", 1},
      {"a,b,c,d,e,Send,x", 0},
      {"a,b,c,d,\"Send\"", 1},       // a closed quoted last field is yielded
      {"\"x,y\",b,c,d,Spool,z", 1},  // the quoted field takes index 0 as a whole
      {"\"abc,d,e,f,g,Send,h", 0},   // the lone quote takes index 0; f is at index 4
      {"\"abc,d,e,Send,g,h", 1},     // ... so this Send is at index 4
      {"a,b,c,\"d\"", 0},            // no fifth field after a closing quote at the end
      {"a,b,c,\"d\"Send,x", 0},      // the S after the closing quote is skipped unseen
      {"a,b,c,\"d\",Send,y", 1},
      {"a,b,c,d,\"Sent, no Spool\",x", 1},  // commas inside quotes belong to the field
      {"a,b,c,d,\"\"\"Send\",x", 0},        // doubled quotes mean nothing: index 4 is empty
      {"a,b,c,d,\"Spool", 0},               // unclosed quote: no field, then "Spool" has no comma
      {"", 0},
      {"no separators at all", 0},
      {"a,b,c,d,Sen,d,x", 0},
      {",,,,Spool,", 1},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(check_line(line.data()), c.result);
  }
}

// What each call of read_field yields, and where the next one starts, on a line split in place.
struct FieldCase {
  const char* line;
  std::vector<std::optional<std::string>> fields;  // the first calls, in order
};

TEST(ReadField, FieldsInOrder) {
  using F = std::optional<std::string>;
  const F none;
  const FieldCase cases[] = {
      {"a,,c", {F("a"), F(""), none, none}},
      {"\"x,y\",b,c", {F("x,y"), F("b"), none}},
      {"\"abc,d,e", {none, F("abc"), F("d"), none, none}},
      {"a,\"b\"", {F("a"), F("b"), none, none}},
      {"\"b\"c\"d\",e,", {F("b"), F("d"), F("e"), none}},
      {"\"\"", {F(""), none}},
      {"\"", {none, none}},
      {",", {F(""), none}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    char* pos = line.data();
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      SCOPED_TRACE(i);
      std::optional<std::string> field = std::string("stale");
      pos = read_field(pos, &field);
      EXPECT_EQ(field, c.fields[i]);
      ASSERT_GE(pos, line.data());
      ASSERT_LE(pos, line.data() + line.size());
    }
  }
}

TEST(ReadField, SplitsInPlace) {
  char line[] = "ab,\"c,d\"e";
  std::optional<std::string> field;
  char* pos = read_field(line, &field);
  EXPECT_EQ(pos, line + 3);
  EXPECT_EQ(line[2], '\0');
  pos = read_field(pos, &field);
  EXPECT_EQ(field, "c,d");
  EXPECT_EQ(line[7], '\0');  // the closing quote
  EXPECT_EQ(pos, line + 9);  // past the quote and the 'e' after it
}

struct LogCase {
  const char* name;
  std::string content;
  int count;
};

TEST(ReadFaxLog, Readings) {
  const std::string long_line = "a,b,c,d,Send," + std::string(242, 'x') +  // 255 characters
                                "p,q,r,s,Spool,t\n";  // the rest is a piece of its own
  const LogCase cases[] = {
      {"empty log", "", 0},
      {"quiet lines", "a,b,c,d,Sent OK,x\na,b,c,d,Received,x\n", 0},
      {"three sending lines", "a,b,c,d,Send,x\nq\na,b,c,d,Send,x\na,b,c,d,Sending,x\n", 3},
      {"CR LF line ends", "a,b,c,d,Send,x\r\na,b,c,d,Sent\r\na,b,c,d,Spooled,x\r\n", 2},
      {"last line still being written", "a,b,c,d,Sent,x\na,b,c,d,Send", 0},
      {"last line written past its status", "a,b,c,d,Sent,x\na,b,c,d,Send,", 1},
      {"data after 0x1A is not read",
       "a,b,c,d,Send,x\n\x1a"
       "a,b,c,d,Send,x\n",
       1},
      {"0x1A inside the status field",
       "a,b,c,d,Se\x1a"
       "nd,x\n",
       0},
      {"a carriage return inside the status field", "a,b,c,d,Se\rnd,x\n", 1},
      {"300 characters: both pieces count from their own start", long_line, 2},
      {"a zero byte ends the piece's text", std::string("a,b,c,d\0,Send,x\n", 16), 0},
  };
  TempDir dir;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("fax.log");
    testsupport::write_file(path, c.content);
    console::Capture capture;
    EXPECT_EQ(read_fax_log(path.c_str()), c.count);
    EXPECT_EQ(capture.text(),
              "\nRead " + path +
                  (c.count > 0 ? " ... Send or Spool in progress" : " ... no fax activity"));
  }
}

TEST(ReadFaxLog, MessagesShowTheGivenName) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  testsupport::write_file(path, "a,b,c,d,Spool,x\n");
  console::Capture capture;
  EXPECT_EQ(read_fax_log(path.c_str(), "C:\\FAX\\FAX.LOG"), 1);
  EXPECT_EQ(capture.text(), "\nRead C:\\FAX\\FAX.LOG ... Send or Spool in progress");
}

// What cannot be read as a log is an open error, at once and at every reading: the path
// missing, a directory, a device (under its own name or through a symbolic link) or a socket.
// A reading that waited on one, or read /dev/zero without end, would end the test by the alarm.
TEST(ReadFaxLog, OpenErrors) {
  TempDir dir;
  const std::string missing = dir.file("missing.log");
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.log").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.file("null.log").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("socket.log");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  std::vector<std::string> paths = {
      missing, dir.path(), "/dev/zero", dir.file("zero.log"), dir.file("null.log"), sock_path};
  // A block device node of its own, where this system lets one be made.
  if (::mknod(dir.file("block.log").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    paths.push_back(dir.file("block.log"));
  } else {
    std::printf("(no block device node can be made here; that case is left out)\n");
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    for (int reading = 0; reading < 2; ++reading) {
      console::Capture capture;
      ::alarm(20);
      EXPECT_EQ(read_fax_log(path.c_str()), -1);
      ::alarm(0);
      EXPECT_EQ(capture.text(), "\nRead " + path + " ... open error");
    }
  }
  ::close(sock);
  EXPECT_FALSE(testsupport::file_exists(missing));  // never created
}

// A writer that never stops writing into a FIFO log cannot make a reading endless: the reading
// takes what the FIFO holds when it begins.
TEST(ReadFaxLog, FifoWithEndlessWriterEnds) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int keep = ::open(path.c_str(), O_RDWR);  // keeps the FIFO open for the writer
  ASSERT_GE(keep, 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, should the alarm end it
    std::string lines;
    while (lines.size() < 15 * 1024) lines += "a,b,c,d,Send,x\n";
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (;;) {
      if (::write(fd, lines.data(), lines.size()) < 0) ::_exit(1);
    }
  }
  // The writer has filled the FIFO when a reader of the test's own finds data in it.
  for (int i = 0; i < 1000; ++i) {
    int pending = 0;
    if (::ioctl(keep, FIONREAD, &pending) == 0 && pending > 0) break;
    ::usleep(1000);
  }
  console::Capture capture;
  ::alarm(20);
  const int count = read_fax_log(path.c_str());
  ::alarm(0);
  EXPECT_GT(count, 0);
  EXPECT_EQ(capture.text(), "\nRead " + path + " ... Send or Spool in progress");
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(keep);
}

// A FIFO under the log's name must not stop the watchdog: with no writer it reads as empty.
TEST(ReadFaxLog, FifoWithoutWriterReadsAsEmpty) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  console::Capture capture;
  EXPECT_EQ(read_fax_log(path.c_str()), 0);
  EXPECT_EQ(capture.text(), "\nRead " + path + " ... no fax activity");
}

// ... and neither does a writer that holds the FIFO open and falls silent: what it has written
// is read, and its silence ends the data.
TEST(ReadFaxLog, FifoWithSilentWriterDoesNotStall) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int writer = ::open(path.c_str(), O_RDWR);  // a writer that never blocks on its open
  ASSERT_GE(writer, 0);
  const char text[] = "a,b,c,d,Send,x\n";
  ASSERT_EQ(::write(writer, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  console::Capture capture;
  EXPECT_EQ(read_fax_log(path.c_str()), 1);
  EXPECT_EQ(capture.text(), "\nRead " + path + " ... Send or Spool in progress");
  ::close(writer);
}

// The log is only read: another writer keeps appending through its own descriptor, and every
// reading sees the file as it stands at that moment.
TEST(ReadFaxLog, WriterKeepsItsFile) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  FILE* writer = std::fopen(path.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  std::fputs("a,b,c,d,Sent,x\n", writer);
  std::fflush(writer);
  console::Capture capture;
  EXPECT_EQ(read_fax_log(path.c_str()), 0);
  std::fputs("a,b,c,d,Send,x\n", writer);
  std::fflush(writer);
  EXPECT_EQ(read_fax_log(path.c_str()), 1);
  std::fclose(writer);
  EXPECT_EQ(testsupport::read_file(path).size(), 30u);
}

}  // namespace
}  // namespace faxreaper
