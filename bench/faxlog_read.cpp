// One reading of a fax log, exactly as the watchdog makes it at every poll, without the
// watchdog's schedule: faxreaper itself waits a minute before its first reading and then polls
// until two quiet readings in a row, which no timing of a single reading can use.
//
//   faxlog_read [--quiet] LOG
//
// Prints the reading's messages (or, with --quiet, captures them) and then the count on a line
// of its own. Exit status 0, or 1 when the log could not be opened.
#include <cstdio>
#include <cstring>

#include "console.hpp"
#include "faxlog.hpp"
#include "platform_posix.hpp"

int main(int argc, char** argv) {
  const bool quiet = argc == 3 && std::strcmp(argv[1], "--quiet") == 0;
  if (argc != 2 && !quiet) {
    std::fprintf(stderr, "usage: faxlog_read [--quiet] LOG\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  faxreaper::SystemPlatform sys;
  int count = 0;
  if (quiet) {
    console::Capture capture;
    count = faxreaper::read_fax_log(sys, path);
  } else {
    count = faxreaper::read_fax_log(sys, path);
  }
  std::printf("\n%d\n", count);
  return count == faxreaper::kOpenError ? 1 : 0;
}
