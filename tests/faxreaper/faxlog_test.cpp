// The fax log scanner: fields and lines, and whole readings of logs held by the in-memory
// platform. (Readings through the system's shared open are in platform_posix_test.cpp.)
#include "faxlog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console.hpp"
#include "fake_platform.hpp"
#include "noise.hpp"
#include "textfile.hpp"

namespace faxreaper {
namespace {

const std::string kActive = " ... Send or Spool in progress";
const std::string kQuiet = " ... no fax activity";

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
  // A piece of exactly 255 characters whose fifth field is Send.
  std::string active_piece = "a,b,c,d,Send,";
  active_piece.resize(255, 'x');
  std::string pieces1000;
  for (int i = 0; i < 1000; ++i) pieces1000 += active_piece;
  std::string pieces40000;
  for (int i = 0; i < 40000; ++i) pieces40000 += active_piece;
  const std::vector<LogCase> cases = {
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
      // Lines of any length are read in pieces.
      {"an empty line", "\n", 0},
      {"254 characters", "a,b,c,d,Send," + std::string(241, 'x') + "\n", 1},
      {"one piece of 255 and the line feed alone", active_piece + "\n", 1},
      {"two pieces", active_piece + active_piece + "\n", 2},
      {"1000 pieces", pieces1000 + "\n", 1000},
      {"40000 pieces (10 MB in one line)", pieces40000, 40000},
      {"a megabyte without a separator", std::string(1 << 20, 'x') + "\n", 0},
      {"a megabyte of commas", std::string(1 << 20, ',') + "\n", 0},
      {"a megabyte of quotes", std::string(1 << 20, '"') + "\n", 0},
      {"300 characters: the second piece counts from its own start",
       std::string(255, 'y') + "a,b,c,d,Spool,z," + std::string(29, 'q') + "\n", 1},
      // A piece is scanned as a string: a zero byte ends it there.
      {"a zero byte after the status field", std::string("a,b,c,d,Send,\0x\n", 16), 1},
      {"a zero byte inside the status field", std::string("a,b,c,d,Se\0nd,x\n", 16), 0},
      {"a zero byte before the status field", std::string("a,b\0,c,d,Send,x\n", 16), 0},
      {"a zero byte first in the line", std::string("\0a,b,c,d,Send,x\n", 16), 0},
      {"zero bytes between lines", std::string("a,b,c,d,Send,x\n\0\0\0a,b,c,d,Spool,x\n", 33), 1},
      {"zero bytes only", std::string(100000, '\0'), 0},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{4093}}) {
      testsupport::FakePlatform fake;
      fake.read_size = chunk;
      fake.write_file("fax.log", c.content);
      console::Capture capture;
      EXPECT_EQ(read_fax_log(fake, "fax.log"), c.count);
      EXPECT_EQ(capture.text(), std::string("\nRead fax.log") + (c.count > 0 ? kActive : kQuiet));
      EXPECT_EQ(fake.calls, std::vector<std::string>{"open fax.log"});
    }
  }
}

TEST(ReadFaxLog, MessagesShowTheGivenName) {
  testsupport::FakePlatform fake;
  fake.write_file("/var/fax/fax.log", "a,b,c,d,Spool,x\n");
  console::Capture capture;
  EXPECT_EQ(read_fax_log(fake, "/var/fax/fax.log", "C:\\FAX\\FAX.LOG"), 1);
  EXPECT_EQ(capture.text(), "\nRead C:\\FAX\\FAX.LOG ... Send or Spool in progress");
}

TEST(ReadFaxLog, AnOpenErrorIsReportedAndNothingRead) {
  testsupport::FakePlatform fake;
  fake.write_file("held.log", "a,b,c,d,Send,x\n");
  fake.refuse_open("held.log");
  fake.make_directory("dir.log");
  for (const char* path : {"missing.log", "held.log", "dir.log"}) {
    SCOPED_TRACE(path);
    console::Capture capture;
    EXPECT_EQ(read_fax_log(fake, path), kOpenError);
    EXPECT_EQ(capture.text(), std::string("\nRead ") + path + " ... open error");
  }
  EXPECT_FALSE(fake.exists("missing.log"));
}

TEST(ReadFaxLog, BinaryGarbageIsReadToTheEnd) {
  // Random bytes without 0x1A (which would end the data), with active lines mixed in: each
  // active line follows a line feed, so it starts a piece of its own.
  testsupport::Noise noise(12345);
  std::string log;
  int active = 0;
  for (int block = 0; block < 2000; ++block) {
    for (int i = 0; i < 2000; ++i) {
      char c = static_cast<char>(noise.next() >> 24);
      if (c == '\x1a') c = ' ';
      log += c;
    }
    log += "\na,b,c,d,Sending,x\n";
    ++active;
  }
  testsupport::FakePlatform fake;
  fake.write_file("fax.log", log);
  console::Capture capture;
  const int count = read_fax_log(fake, "fax.log");
  EXPECT_EQ(capture.text(), "\nRead fax.log" + kActive);
  // The garbage may hold active pieces of its own; the planted lines all count.
  EXPECT_GE(count, active);
  EXPECT_LE(count, static_cast<int>(log.size() / 5));
}

// scan_fax_log skips the field splitting of pieces that cannot show activity: it must count
// exactly what check_line counts on every piece that the text reader yields.
int plain_count(const std::string& log) {
  const std::unique_ptr<ByteSource> source = testsupport::memory_source(log);
  TextReader reader(*source);
  char piece[256];
  std::size_t len = 0;
  int count = 0;
  while (reader.next_piece(piece, 255, &len)) {
    if (piece[len - 1] == '\n') piece[len - 1] = '\0';
    count += check_line(piece);
  }
  return count;
}

int fast_count(const std::string& log) {
  const std::unique_ptr<ByteSource> source = testsupport::memory_source(log);
  return scan_fax_log(*source);
}

// Logs made of the pieces that decide the scan: separators, quotes, the two words and their
// near misses, zero bytes, carriage returns, line feeds, and lines longer than a piece.
std::string random_log(std::mt19937_64& rng, int kind) {
  static const char* const kTokens[] = {",",    ",",     ",",    ",",       "\"",         "\"",
                                        "Send", "Spool", "Sen",  "Spoo",    "S",          "end",
                                        "pool", "SEND",  "send", "Sent OK", "x",          "abc",
                                        "\r",   "\n",    "\n",   "\r\n",    "(zero byte)"};
  std::string log;
  const std::size_t tokens = 50 + rng() % 3000;
  for (std::size_t i = 0; i < tokens; ++i) {
    const std::size_t t = rng() % (sizeof kTokens / sizeof kTokens[0]);
    if (t == sizeof kTokens / sizeof kTokens[0] - 1) {
      log.push_back('\0');
    } else {
      log += kTokens[t];
    }
    if (kind == 1 && rng() % 40 == 0) log += std::string(200 + rng() % 200, 'y');  // long lines
    if (kind == 2 && rng() % 7 == 0) log += "a,b,c,d,Send,x\n";                    // many hits
  }
  return log;
}

TEST(ScanFaxLog, CountsWhatCheckLineCountsOnRandomLogs) {
  std::mt19937_64 rng(1997);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string log = random_log(rng, trial % 3);
    ASSERT_EQ(plain_count(log), fast_count(log));
  }
}

TEST(ScanFaxLog, CountsWhatCheckLineCountsOnTheCasesThatDecide) {
  // A word split across two pieces, a word just before a zero byte or after it, a word in a
  // field other than the fifth, and a word at the very end of the data.
  const std::string piece_edge = std::string(251, 'a') + ",b,c,d,Send,x\n";
  const struct {
    const char* name;
    std::string log;
  } cases[] = {
      {"word across the piece boundary", std::string(4, ',') + std::string(249, 'z') + "Send,x\n"},
      {"line longer than a piece", piece_edge},
      {"zero byte before the word", std::string("a,b,c,d,\0Send,x\n", 16)},
      {"zero byte after the word", std::string("a,b,c,d,Send\0,x\n", 16)},
      {"word in the sixth field", "a,b,c,d,e,Send,x\n"},
      {"word last in the data", "a,b,c,d,\"Spool\""},
      {"near misses only", "a,b,c,d,Sent,Spoo,Sen\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_count(c.log), fast_count(c.log));
  }
}

}  // namespace
}  // namespace faxreaper
