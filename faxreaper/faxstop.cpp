// Finding the fax program in the process listing and ending it.
#include "faxstop.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "ascii.hpp"
#include "console.hpp"
#include "messages.hpp"
#include "platform.hpp"
#include "textfile.hpp"

namespace faxreaper {

namespace {

constexpr const char kFaxProgram[] = "FAXWORKS.EXE";
constexpr const char kListCommand[] = "PSTAT /C > %s";
constexpr std::uint32_t kQuitWaitMs = 5000;
// The listing is read into a 256-byte buffer in pieces of at most 254 characters.
constexpr std::size_t kPieceMax = 254;
// A line longer than a piece is joined up from its pieces, up to this many characters (a name
// of PATH_MAX with the three numbers before it); the rest of a longer line is passed over.
constexpr std::size_t kLineMax = PATH_MAX + 64;

// White space as the C library's isspace sees it in the "C" locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The reading position within one piece; every step stays inside [0, len).
struct Cursor {
  const char* p;
  std::size_t len;
  std::size_t pos;

  void skip_space() {
    while (pos < len && is_space(p[pos])) ++pos;
  }

  // A run of at least one hexadecimal digit after optional white space.
  bool hex(std::uint32_t* value) {
    skip_space();
    const std::size_t start = pos;
    std::uint32_t v = 0;
    while (pos < len && hex_value(p[pos]) >= 0) {
      v = v * 16u + static_cast<std::uint32_t>(hex_value(p[pos]));
      ++pos;
    }
    *value = v;
    return pos > start;
  }

  // A run of at least one character without white space, after optional white space. A zero
  // byte ends it as it would end a string.
  bool word(std::string_view* value) {
    skip_space();
    const std::size_t start = pos;
    while (pos < len && p[pos] != '\0' && !is_space(p[pos])) ++pos;
    *value = std::string_view(p + start, pos - start);
    return pos > start;
  }
};

}  // namespace

bool parse_process_line(const char* piece, std::size_t len, ProcessLine* out) {
  if (len < 2 || piece[1] < '0' || piece[1] > '9') return false;
  // The first character is never part of the id: the fields are read from index 1 on.
  Cursor c{piece, len, 1};
  std::uint32_t pid = 0;
  std::uint32_t unused = 0;
  std::string_view name;
  if (!c.hex(&pid) || !c.hex(&unused) || !c.hex(&unused) || !c.word(&name)) return false;
  out->pid = pid;
  out->name = name;
  return true;
}

namespace {

// Makes a fresh listing: the file is created by this lookup alone, the listing command writes
// into that very file, and it is read back through the same file, from its start. Whatever
// someone else may put under the name is never read. Returns the file, or nullptr after
// printing "\nCan't run ..." when the file cannot be had or the command does not succeed.
std::unique_ptr<ListingFile> make_listing(Platform& sys) {
  char cmdline[256];
  std::snprintf(cmdline, sizeof cmdline, kListCommand, kListFile);
  std::unique_ptr<ListingFile> file = sys.create_listing(kListFile);
  if (file != nullptr && file->run(cmdline)) return file;
  console::print(kCantRun, cmdline);
  if (file != nullptr) file->remove();
  return nullptr;
}

}  // namespace

std::uint32_t find_pid(Platform& sys, const char* name, unsigned n, bool* failed,
                       ListingTime* listed) {
  if (failed != nullptr) *failed = false;
  if (listed != nullptr) *listed = ListingTime{};
  const std::string wanted = ascii::to_upper(name);

  const std::unique_ptr<ListingFile> listing = make_listing(sys);
  if (listing == nullptr) {
    if (failed != nullptr) *failed = true;
    return 0;
  }
  if (listed != nullptr) *listed = listing->began();

  std::uint32_t found = 0;
  const std::uint32_t user = sys.user_id();
  {
    TextReader reader(*listing);
    char piece[kPieceMax + 2];
    std::size_t len = 0;
    std::string text;
    text.reserve(kLineMax);
    while (reader.next_piece(piece, kPieceMax, &len)) {
      // A piece that fills the buffer without a line feed is continued by the next ones: the
      // line is looked at whole, so a long path is matched wherever the name stands in it.
      text.assign(piece, len);
      bool line_ended = len < kPieceMax || piece[len - 1] == '\n';
      while (!line_ended && reader.next_piece(piece, kPieceMax, &len)) {
        text.append(piece, std::min(len, kLineMax - text.size()));  // never past kLineMax
        line_ended = len < kPieceMax || piece[len - 1] == '\n';
      }
      ProcessLine line;
      if (!parse_process_line(text.data(), text.size(), &line)) continue;
      if (line.name.find(wanted) == std::string_view::npos) continue;
      // Only the user's own processes: another user's program of that name is neither asked
      // nor killed, nor does it count among the matches.
      std::uint32_t owner = 0;
      if (!sys.process_owner(line.pid, &owner) || owner != user) continue;
      // Unsigned, so a count of 0 just never reaches a match instead of overflowing.
      if (--n != 0) continue;
      console::print(kFound, static_cast<int>(line.name.size()), line.name.data(), line.pid);
      found = line.pid;
      break;
    }
  }
  listing->remove();
  return found;
}

int stop_fax_program(Platform& sys) {
  // Without a listing nothing is known about the fax program: nothing is asked or killed.
  bool failed = false;
  const std::uint32_t pid = find_pid(sys, kFaxProgram, 1, &failed);
  if (failed) return kNoListing;
  int result = kNotStopped;

  const HENUM henum = sys.WinBeginEnumWindows(HWND_DESKTOP);
  for (HWND hwnd = sys.WinGetNextWindow(henum); hwnd != 0; hwnd = sys.WinGetNextWindow(henum)) {
    std::uint32_t owner = 0;
    std::uint32_t tid = 0;
    if (!sys.WinQueryWindowProcess(hwnd, &owner, &tid) || owner != pid) continue;
    // Not found, pid is 0. No process has that id, but a window's owner is whatever its client
    // claims, and a window claiming 0 must not be taken for the fax program.
    if (pid == 0) continue;
    // Only the first window of the process is asked; the post's result is not examined.
    sys.WinPostMsg(hwnd, WM_QUIT, 0, 0);
    console::print("%s", kQuitSent);
    result = kStopped;
    break;
  }
  sys.WinEndEnumWindows(henum);

  // The program gets its five seconds whether or not it was found or asked.
  sys.DosSleep(kQuitWaitMs);

  // The kill is held to the second listing: the id it names, of a process already there when
  // that listing began.
  ListingTime listed;
  const std::uint32_t still = find_pid(sys, kFaxProgram, 1, &failed, &listed);
  if (failed) return kNoListing;
  if (still == 0) return result;
  const std::uint32_t rc = sys.DosKillProcess(DKP_PROCESS, still, listed);
  if (rc != NO_ERROR) {
    console::print(kKillError, static_cast<long>(rc));
    // An id that has vanished, or a zombie, is a program that has ended all the same.
    return rc == ERROR_INVALID_PROCID || rc == ERROR_ZOMBIE_PROCESS ? kNotStopped : kKillFailed;
  }
  console::print("%s", kKilled);
  return kStopped;
}

}  // namespace faxreaper
