// Every message faxreaper prints, as its printf format, in one table. Each but the help text opens
// its line ("\n" first) or continues the line before it.
#pragma once

namespace faxreaper {

// The command line: the answer to --help, in the GNU form, and the design's usage message for a
// missing log path (with the program's name).
inline constexpr const char* kHelp =
    "Usage: faxreaper path_to_fax.log\n"
    "  or:  faxreaper -h | --help\n"
    "  or:  faxreaper --version\n"
    "End the fax program FAXWORKS.EXE once its log shows no fax in progress.\n"
    "\n"
    "Waits 60 seconds, then reads the log: 10 seconds after a reading that shows a\n"
    "send or spool in progress, 2 seconds after a quiet one. After two quiet readings\n"
    "in a row it asks the fax program's window to close and, if the program is still\n"
    "running 5 seconds later, kills it. Each process listing is made in the file\n"
    "$$$$$$$$.$$$ of the current directory: run it in a directory of your own.\n"
    "\n"
    "Exit status:\n"
    "  0  the fax program has ended, or it was not running\n"
    "  1  no log path was given\n"
    "  2  the log path did not exist at a reading\n"
    "  3  a process listing could not be made (nothing was asked or killed after it),\n"
    "     or /proc is not mounted\n"
    "  4  the fax program is still there after the kill, or the kill was refused\n"
    "\n"
    "Examples:\n"
    "  faxreaper /var/spool/fax/fax.log\n"
    "  cd \"$HOME/fax\" && faxreaper fax.log || echo \"faxreaper: status $?\"\n"
    "\n"
    "The manual page faxreaper(1) tells the rest, with a script for sending faxes.\n";
inline constexpr const char* kUsage = "\n%s <path_to_fax.log>";

// The schedule, with the log's path upper-cased: the first wait (with its seconds), and a log
// that is gone at a reading.
inline constexpr const char* kWaiting = "\nWaiting %u seconds till reading %s";
inline constexpr const char* kNoLog = "\n%s does not exist";
// The system has no /proc: nothing can be read, listed or ended.
inline constexpr const char* kNoProc =
    "\n/proc is not mounted: faxreaper cannot read the log, list the processes or end one.";

// A reading of the log: its start (with the path), then what it found.
inline constexpr const char* kReading = "\nRead %s";
inline constexpr const char* kReadOpenError = " ... open error";
inline constexpr const char* kReadActivity = " ... Send or Spool in progress";
inline constexpr const char* kReadNoActivity = " ... no fax activity";

// The ending of the fax program: a listing that could not be made (with its command line), the
// process found (its name from the listing, its id), the request to close, a kill refused (with
// the return code) and a kill done.
inline constexpr const char* kCantRun = "\nCan't run \"%s\".";
inline constexpr const char* kFound = "\n%.*s PID=%u";
inline constexpr const char* kQuitSent = " ... WM_QUIT sent!";
inline constexpr const char* kKillError = "DosKillProcess error: return code = %ld";
inline constexpr const char* kKilled = " ... killed!";

}  // namespace faxreaper
