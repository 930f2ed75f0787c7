#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv.hpp"

namespace {

TEST(ParseOptions, TakesOptionsOnlyBeforeThePositionalArguments) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    int first;                      // index of the first positional argument
    bool best;
    const char* unknown;  // "" for none
  } cases[] = {
      {"a command line of the original", {"in.wav", "out", "2", "6.11"}, 1, false, ""},
      {"an option first", {"--best", "in.wav", "out", "2"}, 2, true, ""},
      {"an option after a positional argument is positional",
       {"in.wav", "--best", "2"},
       1,
       false,
       ""},
      {"standard input ends the options", {"-", "out", "2"}, 1, false, ""},
      {"-- ends the options and is dropped", {"--", "--best", "out", "2"}, 2, false, ""},
      {"options, then --", {"--best", "--", "-x.wav", "out", "2"}, 3, true, ""},
      {"an unknown option", {"--bogus", "in.wav", "out", "2"}, 2, false, "--bogus"},
      {"the first unknown option is named", {"-q", "--best", "-z", "a"}, 4, true, "-q"},
      {"help among others is no help", {"--best", "--help"}, 3, true, "--help"},
      {"-h with arguments is unknown", {"-h", "in.wav", "out", "2"}, 2, false, "-h"},
      {"only options", {"--best"}, 2, true, ""},
      {"nothing", {}, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"voxmill"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::Argv argv(args);
    const voxmill::Options o = voxmill::parse_options(argv.argc(), argv.argv());
    EXPECT_EQ(o.first, c.first);
    EXPECT_EQ(o.best, c.best);
    EXPECT_EQ(std::string(o.unknown == nullptr ? "" : o.unknown), c.unknown);
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.version);
  }
}

TEST(ParseOptions, AnswersHelpAndVersionOnlyAlone) {
  const struct {
    const char* arg;
    bool help;
    bool version;
  } cases[] = {{"-h", true, false}, {"--help", true, false}, {"--version", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    testsupport::Argv argv({"voxmill", c.arg});
    const voxmill::Options o = voxmill::parse_options(argv.argc(), argv.argv());
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.unknown, nullptr);
  }
}

}  // namespace
