// --help and --version of the three programs, as built: alone they answer on standard output
// with status 0, --help in the GNU form; in any other argument list they are the programs'
// ordinary arguments.
#include "standard_options.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "program.hpp"

namespace {

using testsupport::run_program;

// The exit statuses that a --help text lists: the first word of each line of its "Exit status:"
// section that starts with a number.
std::vector<std::string> listed_statuses(const std::string& help) {
  std::vector<std::string> statuses;
  const std::size_t section = help.find("\nExit status:\n");
  if (section == std::string::npos) return statuses;
  std::istringstream lines(help.substr(section + 14));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
      statuses.push_back(first);
    }
  }
  return statuses;
}

TEST(StandardOptions, HelpInTheGnuForm) {
  const struct {
    const char* program;
    std::string first_line;
    std::vector<std::string> statuses;
  } cases[] = {
      {VOXMILL_BIN,
       "Usage: voxmill [OPTION]... SrcFile DstFile ConvType [Vers]",
       {"0", "1", "2", "3", "4", "5", "6", "128+n"}},
#ifdef FAXREAPER_BIN  // built with faxreaper
      {FAXREAPER_BIN, "Usage: faxreaper path_to_fax.log", {"0", "1", "2", "3", "4"}},
      {PSTAT_BIN, "Usage: PSTAT /C", {"0", "1"}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto r = run_program(c.program, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_EQ(listed_statuses(r.out), c.statuses) << r.out;
    EXPECT_NE(r.out.find("\nExamples:\n"), std::string::npos) << r.out;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // Formatted for a terminal of 80 columns.
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
  }
  // voxmill's help names every conversion type, the environment variable and the options; "-h"
  // alone says the same.
  const auto r = run_program(VOXMILL_BIN, {"--help"});
  const auto h = run_program(VOXMILL_BIN, {"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, r.out);
  for (const char* text :
       {"\n            1  WAV to 2-bit voice file\n", "\n            2  WAV to 3-bit voice file\n",
        "\n  ConvType  0  voice file to WAV", "\n  WAVSAMPLERATE  ", "\n  -n, --no-clobber  ",
        "\n  --info FILE  ", "\n  or:  voxmill --info FILE\n"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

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
      {VOXMILL_BIN, {"--version"}, 0, "voxmill" + notice},
      // Not alone: the design's wrong argument count.
      {VOXMILL_BIN, {"--help", "x"}, 1, voxmill_usage},
      {VOXMILL_BIN, {"--version", "x"}, 1, voxmill_usage},
      {VOXMILL_BIN, {"-h", "x"}, 1, voxmill_usage},
#ifdef FAXREAPER_BIN
      {FAXREAPER_BIN, {"--version"}, 0, "faxreaper" + notice},
      {PSTAT_BIN, {"--version"}, 0, "PSTAT" + notice},
      {PSTAT_BIN, {"--help", "/C"}, 1, pstat_usage},
      {PSTAT_BIN, {"-h"}, 1, pstat_usage},
#endif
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
