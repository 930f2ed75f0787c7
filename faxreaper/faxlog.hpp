// The fax log scanner: one reading of the whole log counts the lines whose status field (the
// fifth, index 4) contains "Send" or "Spool". The log is text of comma-separated fields, a field
// optionally enclosed in double quotes; it is read in pieces of at most 255 characters, each
// scanned as a line of its own.
#pragma once

#include <optional>
#include <string>

#include "platform.hpp"

namespace faxreaper {

// One reading of the log at `path`: prints "\nRead %s" with `shown`, opens the log through
// `sys`.open_shared_readonly() (read-only, never created, nothing denied to its writer), scans
// it with scan_fax_log, closes it and prints " ... Send or Spool in progress" or
// " ... no fax activity". Returns kOpenError after printing " ... open error" when the open
// fails, otherwise the number of pieces that show activity. `shown` is the path as the messages
// show it; the form without it shows `path` itself.
int read_fax_log(Platform& sys, const char* path, const char* shown);
int read_fax_log(Platform& sys, const char* path);

// read_fax_log's result when the log could not be opened.
inline constexpr int kOpenError = -1;

// The scan of a reading without its open and its messages: reads `log` to the end of its data
// (text rules of TextReader) in pieces of at most 255 characters, removes the first line feed
// of each and adds up check_line over them. A read error ends the data. The count saturates at
// INT_MAX.
int scan_fax_log(ByteSource& log);

// Tests one piece (a string without its line feed, split in place by the calls of read_field):
// returns 1 when the field at index 4 is yielded, is not empty and contains "Send" or "Spool"
// (case matters), else 0. A line has at most 23 fields (indices 0 to 22), but as only index 4
// decides, the line is taken apart (and split) only as far as that field.
int check_line(char* line);

// Takes the field that begins at `pos` in a modifiable, terminated line. A field that begins
// with a double quote ends at the next double quote, any other at the next comma; the separator
// is overwritten by the terminator and `*field` receives a copy of the text before it. Without
// a separator `*field` is left empty (no field). Returns where the next field begins: after a
// comma the next character; after a closing quote the character after the next (the closing
// quote's follower is passed over whatever it is), or the end of the line; without a separator
// `pos`, or just past an opening quote.
char* read_field(char* pos, std::optional<std::string>* field);

}  // namespace faxreaper
