// --help and --version of the three programs, as built: alone they answer on standard output
// with status 0; in any other argument list they are the programs' ordinary arguments.
#include "common/standard_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/voxmill/program.hpp"

namespace {

using testsupport::run_program;

TEST(StandardOptions, AnsweredOnlyAsTheOnlyArgument) {
  const std::string voxmill_usage = testprogram::kBanner + testprogram::usage(VOXMILL_BIN);
  const std::string pstat_usage = "Usage: PSTAT /C   (lists the running processes)\n";
  const std::string notice = " (voxmill-faxreaper) " PROJECT_VERSION_TEXT
                             "\n"
                             "Copyright (c) 2026 The voxmill and faxreaper authors\n"
                             "License MIT: <https://opensource.org/licenses/MIT>\n"
                             "This is free software: you are free to change and redistribute it.\n"
                             "There is NO WARRANTY, to the extent permitted by law.\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {VOXMILL_BIN, {"--help"}, 0, voxmill_usage + "\n"},
      {VOXMILL_BIN, {"--version"}, 0, "voxmill" + notice},
      // Not alone: the design's wrong argument count.
      {VOXMILL_BIN, {"--help", "x"}, 1, voxmill_usage},
      {VOXMILL_BIN, {"--version", "x"}, 1, voxmill_usage},
      {FAXREAPER_BIN,
       {"--help"},
       0,
       "\n" FAXREAPER_BIN " <path_to_fax.log>\n\n"
       "Waits a minute, then reads the fax log until two readings in a row show no send or\n"
       "spool in progress, and ends the running fax program FAXWORKS.EXE.\n"},
      {FAXREAPER_BIN, {"--version"}, 0, "faxreaper" + notice},
      {PSTAT_BIN, {"--help"}, 0, pstat_usage},
      {PSTAT_BIN, {"--version"}, 0, "PSTAT" + notice},
      {PSTAT_BIN, {"--help", "/C"}, 1, pstat_usage},
      {PSTAT_BIN, {"-h"}, 1, pstat_usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    const auto r = run_program(c.program, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
