// Finding the fax program in the process listing and ending it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform.hpp"

namespace faxreaper {

// The temporary file that receives the process listing, in the current directory.
inline constexpr const char kListFile[] = "$$$$$$$$.$$$";

// One process line of the listing: the process id and the listed name (a view into the piece).
struct ProcessLine {
  std::uint32_t pid = 0;
  std::string_view name;
};

// Reads a piece of the listing (`len` characters at `piece`, any bytes) as a process line.
// A process line has a decimal digit at index 1; from there it holds four fields, each after
// optional white space: the process id in hexadecimal, two more hexadecimal numbers (unused)
// and the listed name, a run of characters without white space. Returns false for a piece that
// is no process line or lacks a field. Hexadecimal values wrap modulo 2^32.
bool parse_process_line(const char* piece, std::size_t len, ProcessLine* out);

// Runs the listing command "PSTAT /C > $$$$$$$$.$$$" afresh into a listing file that this call
// creates (`sys`.create_listing) and reads back, and returns the id of the n-th process line
// (n >= 1, in listing order) whose listed name contains `name` upper-cased (a-z only; the
// listed names are compared as they stand) and whose process belongs to the user running this
// program (the same real user id). A line is read whole, up to PATH_MAX + 64 characters,
// however many pieces of 254 it takes. Prints "\n%s PID=%u" for the line it returns; returns 0
// when there is no such line. When the file cannot be created or the command cannot be run or
// fails, it prints "\nCan't run \"%s\"." with the command line, reads nothing, sets `*failed`
// (if given) and returns 0. The listing file is deleted before returning while it is still the
// one created here, on every path. `*listed` (if given) is when the listing began, what the kill
// of the id returned needs (ListingTime{} when there was no listing).
std::uint32_t find_pid(Platform& sys, const char* name, unsigned n, bool* failed = nullptr,
                       ListingTime* listed = nullptr);

// What stop_fax_program achieved.
inline constexpr int kStopped = 1;  // killed, or gone after a quit request had been posted
// Not listed and never asked, or gone by the time of the kill (its id vanished or it was a
// zombie: ERROR_INVALID_PROCID, ERROR_ZOMBIE_PROCESS).
inline constexpr int kNotStopped = 0;
inline constexpr int kNoListing = -1;  // a listing could not be made: nothing asked or killed
// Still listed after the wait, and the kill was refused or the program is still there after it
// (ERROR_ACCESS_DENIED, ERROR_TIMEOUT).
inline constexpr int kKillFailed = 2;

// Asks the fax program's first top-level window to quit, waits 5 seconds, and kills the program
// if it is still listed: the process that the second listing names, no later one given its id.
// Returns kStopped, kNotStopped, kNoListing or kKillFailed.
int stop_fax_program(Platform& sys);

}  // namespace faxreaper
