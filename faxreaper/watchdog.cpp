// The watchdog's schedule: a minute's wait, then readings of the fax log until two in a row are
// quiet, then the ending of the fax program.
#include "faxreaper/watchdog.hpp"

#include <cstdint>
#include <string>

#include "common/ascii.hpp"
#include "common/console.hpp"
#include "common/standard_options.hpp"
#include "faxreaper/faxlog.hpp"
#include "faxreaper/faxstop.hpp"

namespace faxreaper {

namespace {

constexpr std::uint32_t kFirstWaitMs = 60000;
constexpr std::uint32_t kActiveWaitMs = 10000;
constexpr std::uint32_t kQuietWaitMs = 2000;  // also after an open error
constexpr int kQuietReadingsNeeded = 2;

// The answer to --help, in the GNU form; a missing log path gets the design's usage message.
constexpr const char* kHelp =
    "Usage: faxreaper path_to_fax.log\n"
    "  or:  faxreaper --help\n"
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
    "  3  a process listing could not be made (nothing was asked or killed after it)\n"
    "  4  the fax program is still there after the kill, or the kill was refused\n"
    "\n"
    "Examples:\n"
    "  faxreaper /var/spool/fax/fax.log\n"
    "  cd \"$HOME/fax\" && faxreaper fax.log || echo \"faxreaper: status $?\"\n"
    "\n"
    "The manual page faxreaper(1) tells the rest, with a script for sending faxes.\n";

}  // namespace

int run(Platform& sys, int argc, char** argv) {
  switch (standard_options::find(argc, argv)) {
    case standard_options::Option::kHelp:
      console::print("%s", kHelp);
      return kStatusDone;
    case standard_options::Option::kVersion:
      standard_options::print_version("faxreaper");
      return kStatusDone;
    case standard_options::Option::kNone:
      break;
  }
  if (argc < 2) {
    // An empty argument vector is possible when another program starts this one.
    const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "faxreaper";
    console::print("\n%s <path_to_fax.log>", self);
    return kStatusUsage;
  }

  // File names are case-sensitive here: the messages show the path upper-cased, but the file
  // is reached under the path as it was typed.
  const char* const path = argv[1];
  const std::string shown = ascii::to_upper(path);

  std::uint32_t delay_ms = kFirstWaitMs;
  console::print("\nWaiting %u seconds till reading %s", static_cast<unsigned>(delay_ms / 1000),
                 shown.c_str());
  int quiet_count = kQuietReadingsNeeded;

  for (;;) {
    sys.DosSleep(delay_ms);
    if (!sys.DosQueryPathInfo(path)) {
      console::print("\n%s does not exist", shown.c_str());
      return kStatusNoLog;
    }
    const int found = read_fax_log(sys, path, shown.c_str());
    if (found == kOpenError) {
      // An open error is neither quiet nor activity: the run of quiet readings stands as it is.
      delay_ms = kQuietWaitMs;
    } else if (found == 0) {
      --quiet_count;
      delay_ms = kQuietWaitMs;
    } else {
      quiet_count = kQuietReadingsNeeded;
      delay_ms = kActiveWaitMs;
    }
    if (quiet_count == 0) {
      switch (stop_fax_program(sys)) {
        case kNoListing:
          return kStatusNoListing;
        case kKillFailed:
          return kStatusNotEnded;
        default:
          return kStatusDone;
      }
    }
  }
}

}  // namespace faxreaper
