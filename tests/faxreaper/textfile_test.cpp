// TextReader over bytes in memory: the pieces a line-oriented reader with a fixed buffer gets,
// with carriage returns dropped and 0x1A ending the data, also across the reader's own refills.
#include "textfile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "noise.hpp"

namespace faxreaper {
namespace {

// The pieces of `text`, given to the reader in reads of at most `chunk` bytes (0: as many as
// it asks for, as a file gives them).
std::vector<std::string> pieces_of(const std::string& text, std::size_t max,
                                   std::size_t chunk = 0) {
  const std::unique_ptr<ByteSource> source = testsupport::memory_source(text, chunk);
  TextReader reader(*source);
  std::vector<std::string> pieces;
  std::vector<char> buf(max + 1, '#');
  std::size_t len = 0;
  while (reader.next_piece(buf.data(), max, &len)) {
    EXPECT_LE(len, max);
    EXPECT_EQ(buf[len], '\0');
    pieces.emplace_back(buf.data(), len);
  }
  return pieces;
}

struct PieceCase {
  const char* name;
  std::string text;
  std::size_t max;
  std::vector<std::string> pieces;
};

TEST(TextReader, Pieces) {
  const std::string x300(300, 'x');
  const PieceCase cases[] = {
      {"empty", "", 255, {}},
      {"lines keep their line feed", "ab\ncd\n", 255, {"ab\n", "cd\n"}},
      {"last line without line feed", "ab\ncd", 255, {"ab\n", "cd"}},
      {"empty lines", "\n\n", 255, {"\n", "\n"}},
      {"carriage returns dropped anywhere", "a\rb\r\n\rc\r", 255, {"ab\n", "c"}},
      {"a lone carriage return is no piece", "\r\r\r", 255, {}},
      {"carriage returns do not count towards the limit", "ab\r\r\rcd\n", 4, {"abcd", "\n"}},
      {"line of exactly max characters", "abcd\nef\n", 4, {"abcd", "\n", "ef\n"}},
      {"300 characters in 255 and 45",
       x300 + "\n",
       255,
       {x300.substr(0, 255), x300.substr(255) + "\n"}},
      {"0x1A ends the data",
       "ab\ncd\x1a"
       "ef\n",
       255,
       {"ab\n", "cd"}},
      {"0x1A at the start",
       "\x1a"
       "ab\n",
       255,
       {}},
      {"0x1A after a carriage return", "ab\r\x1a\n", 255, {"ab"}},
      {"zero bytes are characters", std::string("a\0b\n", 4), 255, {std::string("a\0b\n", 4)}},
      {"the listing's limit", std::string(260, 'y'), 254, {std::string(254, 'y'), "yyyyyy"}},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieces_of(c.text, c.max), c.pieces);
  }
}

// The reader fills a buffer of its own; lines, carriage returns and 0x1A that straddle its
// refills must come out as if the file were read a character at a time.
TEST(TextReader, AcrossRefills) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; text.size() < 300000; ++i) {
    std::string line =
        "line " + std::to_string(i) + "," + std::string(static_cast<std::size_t>(i % 97), 'z');
    text += line + "\r\n";
    expected.push_back(line + "\n");
  }
  std::string cr_run(70000, '\r');
  text += "tail" + cr_run + "end\n";
  expected.push_back("tailend\n");
  const std::string before_sub = text;
  text += std::string(131072 - text.size() % 65536, 'q');  // pieces of 255 q's, then 0x1A
  const std::size_t qs = text.size() - before_sub.size();
  for (std::size_t done = 0; done < qs; done += 255) {
    expected.push_back(std::string(std::min<std::size_t>(255, qs - done), 'q'));
  }
  text +=
      "\x1a"
      "after the end\n";
  EXPECT_EQ(pieces_of(text, 255), expected);
}

// The pieces a reader taking one character at a time would give: the meaning of the rules,
// without the scanning of whole buffers.
std::vector<std::string> pieces_one_by_one(const std::string& text, std::size_t max) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == '\x1a') break;
    if (c == '\r') continue;
    piece += c;
    if (c == '\n' || piece.size() == max) pieces.push_back(std::move(piece)), piece.clear();
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// Random text thick with line feeds, carriage returns (also in runs longer than a piece), zero
// bytes and a late 0x1A, read with several piece sizes.
TEST(TextReader, SameAsOneCharacterAtATime) {
  testsupport::Noise noise(12345);
  auto next = [&noise]() { return noise.next() >> 8; };
  std::string text;
  while (text.size() < 400000) {
    const std::uint32_t r = next() % 100;
    if (r < 3) {
      text += std::string(next() % 600, '\r');
    } else if (r < 10) {
      text += '\n';
    } else if (r < 15) {
      text += '\r';
    } else if (r < 16) {
      text += '\0';
    } else {
      text += std::string(next() % 300, static_cast<char>('a' + r % 26));
    }
  }
  text[350000] = '\x1a';
  for (std::size_t max : {1u, 2u, 7u, 254u, 255u}) {
    SCOPED_TRACE(max);
    EXPECT_EQ(pieces_of(text, max), pieces_one_by_one(text, max));
    // Short reads, as a FIFO gives them, change nothing.
    EXPECT_EQ(pieces_of(text, max, 4093), pieces_one_by_one(text, max));
  }
}

}  // namespace
}  // namespace faxreaper
