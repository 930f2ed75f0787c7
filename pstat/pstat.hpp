// The process lister of this system, in the form the watchdog reads: with the option /C, a few
// header lines (none with a decimal digit at index 1), then one line per running process, zombies
// left out: a blank, the process id, the parent's id and the session id in hexadecimal, each
// padded to 8 digits, and the image name, separated by blanks.
#pragma once

namespace pstat {

// Runs the lister as the program does and returns its exit status: 0 after a listing, 1 for a
// missing or unknown option (after the usage text), and 1 when the processes cannot be listed
// or the listing cannot be written whole. `main` only calls this.
int run(int argc, char** argv);

}  // namespace pstat
