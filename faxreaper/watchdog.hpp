// The watchdog's schedule: waits, existence tests, readings of the fax log, and the ending of
// the fax program after two quiet readings in a row.
#pragma once

#include "platform.hpp"

namespace faxreaper {

// The exit statuses of the watchdog.
inline constexpr int kStatusDone = 0;       // the fax program ended or was not running (or help)
inline constexpr int kStatusUsage = 1;      // no log path on the command line
inline constexpr int kStatusNoLog = 2;      // the log path did not exist at a reading
inline constexpr int kStatusNoListing = 3;  // no process listing could be made, or no /proc
inline constexpr int kStatusNotEnded = 4;   // the kill was refused, or the program outlived it

// Runs the watchdog on `sys` as the program does and returns its exit status. `main` only
// calls this.
int run(Platform& sys, int argc, char** argv);

}  // namespace faxreaper
