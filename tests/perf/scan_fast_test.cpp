// The log scanner's fast path against the plain one, on random logs: scan_fax_log, which skips
// the field splitting of pieces that cannot show activity, must count exactly what check_line
// counts on every piece that the text reader yields.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "faxreaper/faxlog.hpp"
#include "faxreaper/textfile.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// The plain reading: every piece through check_line.
int plain_count(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  faxreaper::TextReader reader(fd);
  char piece[256];
  std::size_t len = 0;
  int count = 0;
  while (reader.next_piece(piece, 255, &len)) {
    if (piece[len - 1] == '\n') piece[len - 1] = '\0';
    count += faxreaper::check_line(piece);
  }
  ::close(fd);
  return count;
}

int fast_count(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  const int count = faxreaper::scan_fax_log(fd);
  ::close(fd);
  return count;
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

TEST(FastPaths, LogScanCountsWhatCheckLineCounts) {
  TempDir dir;
  const std::string path = dir.file("FAX.LOG");
  std::mt19937_64 rng(1997);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    write_file(path, random_log(rng, trial % 3));
    ASSERT_EQ(plain_count(path), fast_count(path));
  }
}

TEST(FastPaths, LogScanOnTheCasesThatDecide) {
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
  TempDir dir;
  const std::string path = dir.file("FAX.LOG");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.log);
    EXPECT_EQ(plain_count(path), fast_count(path));
  }
}

}  // namespace
