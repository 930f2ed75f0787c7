// What /proc tells of a process: the fields of /proc/PID/stat that the programs use, whether one
// of its threads still runs, and whether /proc is there at all.
#pragma once

#include <cstdint>
#include <string>

namespace proc_stat {

struct ProcStat {
  std::string comm;  // the command name, as the kernel keeps it
  char state = '?';  // R, S, D, Z (ended, not reaped), X (dead), ...
  unsigned long ppid = 0;
  unsigned long session = 0;
  // When the process started, in ticks of sysconf(_SC_CLK_TCK) since boot (CLOCK_BOOTTIME):
  // together with the id, it tells one process from a later one given the same id.
  std::uint64_t start_time = 0;
};

// True when /proc is the process file system and shows this process (/proc/self): where it is
// not mounted (a chroot or a container without it, or an empty file system over it), nothing
// about any process can be read, and no descriptor reopened by its name in /proc/self/fd.
bool mounted();

// Reads /proc/`pid`/stat; false when the process is not there (any more) or the file cannot be
// read as one.
bool read(std::uint32_t pid, ProcStat* st);

// Parses the text of such a file: "pid (comm) state ppid pgrp session ... starttime ...", the
// start time being the 22nd field. The command name may hold blanks and parentheses, ")"
// included, so the fields after it are found from the last ")". False when a field up to the
// start time is missing or is no number.
bool parse(const std::string& text, ProcStat* st);

// A thread of process `pid` that has not ended, given the process's own `st` (that of its main
// thread): `pid` itself while the main thread runs; else, since the main thread of a process
// whose other threads go on shows Z (it ended first, with pthread_exit), another of its threads;
// 0 when none runs (a zombie, ended and not yet reaped) or the process is gone. Such a process
// runs until its last thread ends, and takes signals and a kill as any other.
std::uint32_t running_thread(std::uint32_t pid, const ProcStat& st);

}  // namespace proc_stat
