// What /proc/PID/stat tells of a process.
#pragma once

#include <cstdint>
#include <string>

namespace proc_stat {

struct ProcStat {
  std::string comm;  // the command name, as the kernel keeps it
  char state = '?';  // R, S, D, Z (ended, not reaped), X (dead), ...
  unsigned long ppid = 0;
  unsigned long session = 0;
};

// Reads /proc/`pid`/stat; false when the process is not there (any more) or the file cannot be
// read as one.
bool read(std::uint32_t pid, ProcStat* st);

// The text of /proc/`pid`/stat (its first kilobyte, which holds every field); false when the
// process is not there (any more).
bool read_text(std::uint32_t pid, std::string* text);

// Parses the text of such a file: "pid (comm) state ppid pgrp session ...". The command name
// may hold blanks and parentheses, ")" included, so the fields after it are found from the last
// ")".
bool parse(const std::string& text, ProcStat* st);

}  // namespace proc_stat
