// The fax log scanner.
#include "faxlog.hpp"

#include <climits>
#include <cstring>
#include <memory>

#include "console.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "textfile.hpp"

namespace faxreaper {

namespace {

// A line is read into a 256-byte buffer: pieces of at most 255 characters and the terminator.
constexpr std::size_t kPieceMax = 255;
constexpr int kMaxFields = 23;
constexpr int kStatusField = 4;

// True when the piece (`len` characters, or fewer if a zero byte ends it first, as it ends the
// string that check_line sees) holds "Send" or "Spool" anywhere. The status field is a part of
// the piece, so a piece without either word cannot show activity, and its fields need not be
// split and copied: in a log kept for years nearly every line is such a piece.
bool may_show_activity(const char* piece, std::size_t len) {
  const char* p = piece;
  const char* const end = piece + ::strnlen(piece, len);
  while (end - p >= 4) {
    // Each 'S' with room for the rest of a word after it.
    const auto* s =
        static_cast<const char*>(std::memchr(p, 'S', static_cast<std::size_t>(end - p - 3)));
    if (s == nullptr) return false;
    if (std::memcmp(s + 1, "end", 3) == 0) return true;
    if (end - s >= 5 && std::memcmp(s + 1, "pool", 4) == 0) return true;
    p = s + 1;
  }
  return false;
}

}  // namespace

char* read_field(char* pos, std::optional<std::string>* field) {
  char sep = ',';
  if (*pos == '"') {
    sep = '"';
    ++pos;
  }
  char* end = std::strchr(pos, sep);
  if (end == nullptr) {
    field->reset();
    return pos;
  }
  *end = '\0';
  field->emplace(pos, static_cast<std::size_t>(end - pos));
  if (sep == ',') return end + 1;
  // The character after a closing quote is taken to be the comma that ends the quoted field
  // and is skipped unseen, whatever it is; only the end of the line stops the skip.
  return end[1] == '\0' ? end + 1 : end + 2;
}

int check_line(char* line) {
  char* pos = line;
  for (int index = 0; index < kMaxFields; ++index) {
    // Each field is a copy of its own, gone at the end of its iteration, so nothing of a line
    // outlives its test.
    std::optional<std::string> field;
    pos = read_field(pos, &field);
    const bool active =
        index == kStatusField && field && !field->empty() &&
        (field->find("Send") != std::string::npos || field->find("Spool") != std::string::npos);
    if (active) return 1;
    // The fields after the status field cannot change the result, and taking them (up to index
    // 22) would scan and copy the rest of every line of the log for nothing.
    if (index == kStatusField) return 0;
  }
  return 0;
}

int scan_fax_log(ByteSource& log) {
  TextReader reader(log);
  char piece[kPieceMax + 1];
  std::size_t len = 0;
  int count = 0;
  while (reader.next_piece(piece, kPieceMax, &len)) {
    // A piece ends after its first line feed, so that line feed is its last character.
    if (piece[len - 1] == '\n') piece[len - 1] = '\0';
    // A log of billions of active lines must not overflow the count.
    if (may_show_activity(piece, len) && check_line(piece) != 0 && count < INT_MAX) ++count;
  }
  return count;
}

int read_fax_log(Platform& sys, const char* path, const char* shown) {
  console::print(kReading, shown);
  std::unique_ptr<ByteSource> log = sys.open_shared_readonly(path);
  if (log == nullptr) {
    console::print("%s", kReadOpenError);
    return kOpenError;
  }
  const int count = scan_fax_log(*log);
  log.reset();  // closed before the closing message
  console::print("%s", count != 0 ? kReadActivity : kReadNoActivity);
  return count;
}

int read_fax_log(Platform& sys, const char* path) { return read_fax_log(sys, path, path); }

}  // namespace faxreaper
