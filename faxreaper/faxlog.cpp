// The fax log scanner.
#include "faxreaper/faxlog.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/console.hpp"
#include "faxreaper/platform.hpp"
#include "faxreaper/textfile.hpp"

namespace faxreaper {

namespace {

// A line is read into a 256-byte buffer: pieces of at most 255 characters and the terminator.
constexpr std::size_t kPieceMax = 255;
constexpr int kMaxFields = 23;
constexpr int kStatusField = 4;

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
    const bool active = index == kStatusField && field && !field->empty() &&
                        (field->find("Send") != std::string::npos ||
                         field->find("Spool") != std::string::npos);
    if (active) return 1;
    // The fields after the status field cannot change the result, and taking them (up to index
    // 22) would scan and copy the rest of every line of the log for nothing.
    if (index == kStatusField) return 0;
  }
  return 0;
}

int scan_fax_log(int fd) {
  TextReader reader(fd);
  char piece[kPieceMax + 1];
  std::size_t len = 0;
  int count = 0;
  while (reader.next_piece(piece, kPieceMax, &len)) {
    // A piece ends after its first line feed, so that line feed is its last character.
    if (piece[len - 1] == '\n') piece[len - 1] = '\0';
    // A log of billions of active lines must not overflow the count.
    if (check_line(piece) != 0 && count < INT_MAX) ++count;
  }
  return count;
}

int read_fax_log(const char* path, const char* shown) {
  console::print("\nRead %s", shown);
  const int fd = platform().open_shared_readonly(path);
  if (fd < 0) {
    console::print(" ... open error");
    return -1;
  }
  const int count = scan_fax_log(fd);
  ::close(fd);
  console::print("%s", count != 0 ? " ... Send or Spool in progress" : " ... no fax activity");
  return count;
}

int read_fax_log(const char* path) { return read_fax_log(path, path); }

}  // namespace faxreaper
