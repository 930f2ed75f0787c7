// The watchdog's schedule: a minute's wait, then readings of the fax log until two in a row are
// quiet, then the ending of the fax program.
#include "watchdog.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "ascii.hpp"
#include "console.hpp"
#include "faxlog.hpp"
#include "faxstop.hpp"
#include "messages.hpp"
#include "standard_options.hpp"

namespace faxreaper {

namespace {

constexpr std::uint32_t kFirstWaitMs = 60000;
constexpr std::uint32_t kActiveWaitMs = 10000;
constexpr std::uint32_t kQuietWaitMs = 2000;  // also after an open error
constexpr int kQuietReadingsNeeded = 2;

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
  // "-h" alone is the help as well, as it is for voxmill; a log path so named is reached as
  // ./-h.
  if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "-h") == 0) {
    console::print("%s", kHelp);
    return kStatusDone;
  }
  if (argc < 2) {
    // An empty argument vector is possible when another program starts this one.
    const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "faxreaper";
    console::print(kUsage, self);
    return kStatusUsage;
  }

  // File names are case-sensitive here: the messages show the path upper-cased, but the file
  // is reached under the path as it was typed.
  const char* const path = argv[1];
  const std::string shown = ascii::to_upper(path);

  // Without /proc every reading would be an open error, retried for ever, and no listing could
  // be made: said once, at once, instead of after a minute's wait.
  if (!sys.proc_mounted()) {
    console::print("%s", kNoProc);
    return kStatusNoListing;
  }

  std::uint32_t delay_ms = kFirstWaitMs;
  console::print(kWaiting, delay_ms / 1000, shown.c_str());
  int quiet_count = kQuietReadingsNeeded;

  for (;;) {
    sys.DosSleep(delay_ms);
    if (!sys.DosQueryPathInfo(path)) {
      console::print(kNoLog, shown.c_str());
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
