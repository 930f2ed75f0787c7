/*
 * Checks how make_ext turns a path into an output name: the part after the last '/' is cut at its
 * first dot, upper-cased and given the new extension, while directories stay untouched.
 */
#include "voxmill/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MakeExt, RewritesOnlyTheFileNamePart) {
  // A backslash is no separator, so "..\msg" is all name part and its first dot, at index 0,
  // leaves just ".ZVD"; bytes outside ASCII keep their value.
  const struct {
    const char* fn;
    const char* ex;
    const char* expected;
  } cases[] = {
      {"msg.wav", ".ZVD", "MSG.ZVD"},
      {"out", ".ZVD", "OUT.ZVD"},
      {"msg.", ".ZVD", "MSG.ZVD"},
      {"a.b.c", ".ZVD", "A.ZVD"},
      {"c:\\voice.new\\msg", ".ZVD", "C:\\VOICE.ZVD"},
      {"..\\msg", ".ZVD", ".ZVD"},
      {"out/msg.wav", ".ZVD", "out/MSG.ZVD"},
      {"../msg", ".ZVD", "../MSG.ZVD"},
      {"voice.new/msg", ".ZVD", "voice.new/MSG.ZVD"},
      {"Dir/Sub.d/Mixed.Case.wav", ".WAV", "Dir/Sub.d/MIXED.WAV"},
      {"/abs/path", ".WAV", "/abs/PATH.WAV"},
      {"\xe4rger-z\xfcge_9.wav", ".WAV", "\xe4RGER-Z\xfcGE_9.WAV"},
      {"", ".WAV", ".WAV"},
      // A file named "-" is reached as "./-", whose name part is rewritten like any other.
      {"./-", ".WAV", "./-.WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    std::string fn = c.fn;
    // The result must be the caller's own string, changed in place, not a copy.
    EXPECT_EQ(&voxmill::make_ext(fn, c.ex), &fn);
    EXPECT_EQ(fn, c.expected);
  }
}

TEST(MakeExt, TakesNamesOfAnyLength) {
  std::string fn = std::string(300, 'd') + "/" + std::string(250, 'n') + ".wav";
  voxmill::make_ext(fn, ".ZVD");
  EXPECT_EQ(fn, std::string(300, 'd') + "/" + std::string(250, 'N') + ".ZVD");
}

}  // namespace
