// Every text PSTAT prints, as its printf format, in one table. Unlike faxreaper's messages, each
// ends its line: the listing is read line by line.
#pragma once

namespace pstat {

// The command line: the answer to --help, in the GNU form, and the one usage line that any other
// wrong argument list gets.
inline constexpr const char* kHelp =
    "Usage: PSTAT /C\n"
    "  or:  PSTAT --help\n"
    "  or:  PSTAT --version\n"
    "List the running processes, as faxreaper reads them (/c is taken as /C).\n"
    "\n"
    "A few header lines, then one line per running process, zombies left out: a\n"
    "blank, the process id, the parent's id and the session id in hexadecimal (8\n"
    "digits each), and the image name: the path of the executable (else the command\n"
    "name), or for a Windows program under Wine the path it was started with.\n"
    "\n"
    "Exit status:\n"
    "  0  the listing was written whole\n"
    "  1  other arguments, or the processes could not be listed or the listing could\n"
    "     not be written whole\n"
    "\n"
    "Examples:\n"
    "  PSTAT /C\n"
    "  PSTAT /C | grep FAXWORKS.EXE\n";
inline constexpr const char* kUsage = "Usage: PSTAT /C   (lists the running processes)\n";

// The listing: its header lines, then one line a process with the process id, the parent's and
// the session's, each in 8 hexadecimal digits, and the image name.
inline constexpr const char* kListHeader =
    "\n Process list\n\n   PID      PPID     SID      Image name\n";
inline constexpr const char* kListLine = " %08lX %08lX %08lX %s\n";

}  // namespace pstat
