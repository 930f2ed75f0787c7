/*
 * Checks how parse_options splits a command line into options and positional arguments, and what
 * it reports for each spelling. Cases list the arguments after the program's name; the tests put
 * "voxmill" in front, so an expected index counts from argv[0]. The Argv object stays alive while
 * the result is examined, since some of its fields are plain char pointers.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv.hpp"

namespace {

// An unknown option does not stop the parsing: in "-q --best -z a" the flag after -q is still set,
// first still reaches 4, and -q, not -z, is the one named.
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
    // A "--" is stepped over: with --best at 1 and "--" at 2, first is 3. With no positional
    // argument first equals argc, 2 for "--best" alone and 1 for an empty command line, so it may
    // index past the last argument.
    EXPECT_EQ(o.first, c.first);
    EXPECT_EQ(o.best, c.best);
    // A std::string must not be built from a null pointer, so null is compared as the empty
    // string.
    EXPECT_EQ(std::string(o.unknown == nullptr ? "" : o.unknown), c.unknown);
    // Holds even for "--best --help", where the help option has company and is reported as unknown
    // instead.
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.version);
  }
}

// Both spellings of -n and both orders beside --best must give the same flags. After "--" or a
// positional argument, "-n" is an ordinary word and sets nothing.
TEST(ParseOptions, SetsEachFlagInAnyOrderAndCombination) {
  const struct {
    std::vector<std::string> args;
    bool best;
    bool no_clobber;
    bool info;
    int first;
  } cases[] = {
      {{"-n", "a", "b", "2"}, false, true, false, 2},
      {{"--no-clobber", "a", "b", "2"}, false, true, false, 2},
      {{"--best", "-n", "a", "b", "2"}, true, true, false, 3},
      {{"-n", "--best", "a", "b", "2"}, true, true, false, 3},
      {{"--info", "a"}, false, false, true, 2},
      {{"--info", "--", "-n"}, false, false, true, 3},
      {{"a", "b", "2", "-n"}, false, false, false, 1},
  };
  for (const auto& c : cases) {
    // These cases have no names, so the joined command line identifies a failing one.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args{"voxmill"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::Argv argv(args);
    const voxmill::Options o = voxmill::parse_options(argv.argc(), argv.argv());
    EXPECT_EQ(o.best, c.best);
    EXPECT_EQ(o.no_clobber, c.no_clobber);
    EXPECT_EQ(o.info, c.info);
    EXPECT_EQ(o.first, c.first);
    EXPECT_EQ(o.unknown, nullptr);
  }
}

// --norm alone or with its value after "="; no other option takes a value, and a longer word
// that begins with an option's spelling is none.
TEST(ParseOptions, TakesTheValueOfNormAfterAnEqualsSign) {
  const struct {
    std::vector<std::string> args;
    bool norm;
    // Null and "" are different answers: "--norm" has no value, "--norm=" has an empty one. When
    // the option is repeated the last one counts, so a plain "--norm" drops the -3 given before
    // it.
    const char* level;    // null for none
    const char* unknown;  // "" for none
  } cases[] = {
      {{"--norm", "a", "b", "2"}, true, nullptr, ""},
      {{"--norm=-3", "a", "b", "2"}, true, "-3", ""},
      {{"--norm=", "a", "b", "2"}, true, "", ""},
      {{"--norm=-3", "--norm", "a", "b", "2"}, true, nullptr, ""},
      {{"--normal", "a", "b", "2"}, false, nullptr, "--normal"},
      {{"--best=1", "a", "b", "2"}, false, nullptr, "--best=1"},
      {{"-n=1", "a", "b", "2"}, false, nullptr, "-n=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"voxmill"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::Argv argv(args);
    const voxmill::Options o = voxmill::parse_options(argv.argc(), argv.argv());
    EXPECT_EQ(o.norm, c.norm);
    // Null is replaced by "(none)" on both sides, not by "", which would hide the difference
    // between no value and an empty one.
    EXPECT_EQ(std::string(o.norm_level == nullptr ? "(none)" : o.norm_level),
              c.level == nullptr ? "(none)" : c.level);
    EXPECT_EQ(std::string(o.unknown == nullptr ? "" : o.unknown), c.unknown);
    // Every case ends in three positional arguments, so size - 3 are options and the first
    // positional one stands just after them: "--norm a b 2" has size 4 and first 2.
    EXPECT_EQ(o.first, static_cast<int>(c.args.size()) - 2);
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
    // With a single argument, argc is 2, the only form in which these options are answered; the
    // first test has the refused combinations.
    testsupport::Argv argv({"voxmill", c.arg});
    const voxmill::Options o = voxmill::parse_options(argv.argc(), argv.argv());
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.unknown, nullptr);
  }
}

}  // namespace
