// find_pid and stop_fax_program against listings, processes and windows made up in the test,
// on the in-memory platform: its listing command writes a fixture into the listing file.
#include "faxstop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.hpp"
#include "fake_platform.hpp"
#include "platform.hpp"

namespace faxreaper {
namespace {

using testsupport::FakePlatform;
using Window = FakePlatform::Window;

// Googletest builds a new fixture object for each TEST_F, so listings, owners and recorded calls
// never carry over from one test to the next. Within a test the same platform serves all lookups
// and its records add up. The tests that count commands, posts or kills per case therefore build a
// local FakePlatform inside their loop instead. A lookup runs the listing command, parses the
// lines it wrote and prints the match; stop_fax_program does two such lookups around a wait.
class FaxStopTest : public ::testing::Test {
 protected:
  FakePlatform fake_;
};

// No line here passes as a process line, because index 1 is never a decimal digit: it is missing
// in the empty lines, 'P' in the title and a space in the column heads. Used alone, the header is
// therefore a listing with no processes.
const char kHeader[] =
    "\n"
    " Process and Thread Information\n"
    "\n"
    "  PID   PPID  SID  Name\n";

// In " 001F 0001 0002 ..." index 0 is skipped, index 1 is the digit 0, and 001F is read as
// hexadecimal, giving 31. The two middle fields must be present but are not handed back to the
// test.
TEST(ParseProcessLine, ReadsTheFourFieldsFromIndexOne) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view keeps the length, so the row with a zero byte still holds the text after that
    // byte. A plain C string would end there and test a missing name instead.
    std::string_view piece;
    bool ok;
    std::uint32_t pid;
    // Null in the rows that must be refused; it is never read there, as the fields are compared
    // only when ok is true.
    const char* name;
  } cases[] = {
      {" 001F 0001 0002 C:\\FAX\\FAXWORKS.EXE\n", true, 31, "C:\\FAX\\FAXWORKS.EXE"},
      {" 00000020 00000001 00000001 /opt/fax/FAXWORKS.EXE\n", true, 32, "/opt/fax/FAXWORKS.EXE"},
      // The first character is never part of the id.
      {"91F 0 0 NAME\n", true, 0x1F, "NAME"},
      {"\t1\t\t2 \t3\t  NAME extra\n", true, 1, "NAME"},
      {" 1a 0 0 x", true, 0x1A, "x"},
      // Hexadecimal digits in either case; values beyond 32 bits wrap.
      {" 1FFFFFFFF 0 0 N", true, 0xFFFFFFFFu, "N"},
      {" 100000005 0 0 N", true, 5, "N"},
      // Index 1 must be a decimal digit.
      {"1 001F 0 0 NAME", false, 0, nullptr},
      {" A01F 0 0 NAME", false, 0, nullptr},
      {" F 0 0 NAME", false, 0, nullptr},
      {"  1F 0 0 NAME", false, 0, nullptr},
      {"", false, 0, nullptr},
      {"1", false, 0, nullptr},
      // A missing field: the piece contributes nothing.
      {" 1F 0 0\n", false, 0, nullptr},
      {" 1F 0 0 ", false, 0, nullptr},
      {" 1F 0\n", false, 0, nullptr},
      {" 1F\n", false, 0, nullptr},
      {" 1F 0 X NAME", false, 0, nullptr},
      {" 1F 0 0 \0NAME"sv, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.piece));
    // A new result for each row, so an id or name from an earlier row cannot satisfy a later one.
    ProcessLine line;
    ASSERT_EQ(parse_process_line(c.piece.data(), c.piece.size(), &line), c.ok);
    if (c.ok) {
      EXPECT_EQ(line.pid, c.pid);
      EXPECT_EQ(line.name, c.name);
    }
  }
}

TEST(ParseProcessLine, StaysWithinTheGivenLength) {
  // The name ends at the given length, even without white space or a terminator after it.
  const char piece[] = {' ', '7', ' ', '0', ' ', '0', ' ', 'A', 'B', 'C'};
  ProcessLine line;
  ASSERT_TRUE(parse_process_line(piece, sizeof piece, &line));
  EXPECT_EQ(line.name, "ABC");
  // The first seven characters are " 7 0 0 ", which stop just before the A. The name counts as
  // missing although its characters follow in memory.
  EXPECT_FALSE(parse_process_line(piece, 7, &line));
}

TEST_F(FaxStopTest, FindPidPicksTheNthMatchingLine) {
  // Three lines match, with ids 0x1F = 31, 0x24 = 36 and 0x27 = 39. The lower-case path fails
  // because the listing's text is compared as it stands, while MYFAXWORKS.EXE.BAK matches because
  // the name may lie anywhere in the path. Ids 0022 and A023 are refused at index 1, 0025 has a
  // shortened name and 0026 has none.
  const std::string listing = std::string(kHeader) +
                              " 0003 0001 0001 C:\\OS2\\PMSHELL.EXE\n"
                              " 0004 0001 0001 c:\\fax\\faxworks.exe\n"
                              " 001F 0001 0001 C:\\FAX\\FAXWORKS.EXE\n"
                              "1 0022 0001 0001 D:\\FAXWORKS.EXE\n"
                              " A023 0001 0001 D:\\FAXWORKS.EXE\n"
                              " 0024 0001 0001 D:\\OLD\\MYFAXWORKS.EXE.BAK\n"
                              " 0025 0001 0001 FAXWORKS.EX\n"
                              " 0026 0001 0001\n"
                              " 0027 0001 0001 FAXWORKS.EXE\r\n";
  struct Case {
    const char* name;
    // Counts matches from 1. Asking for the fourth of three gives id 0 and prints nothing.
    unsigned n;
    std::uint32_t pid;
    const char* out;
  } cases[] = {
      {"FAXWORKS.EXE", 1, 31, "\nC:\\FAX\\FAXWORKS.EXE PID=31"},
      {"faxworks.exe", 1, 31,
       "\nC:\\FAX\\FAXWORKS.EXE PID=31"},  // the searched name is upper-cased
      {"FAXWORKS.EXE", 2, 36, "\nD:\\OLD\\MYFAXWORKS.EXE.BAK PID=36"},
      {"FAXWORKS.EXE", 3, 39, "\nFAXWORKS.EXE PID=39"},
      {"FAXWORKS.EXE", 4, 0, ""},
      {"PMSHELL", 1, 3, "\nC:\\OS2\\PMSHELL.EXE PID=3"},
      {"NOTLISTED.EXE", 1, 0, ""},
  };
  fake_.listings = {listing};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(c.n));
    // A capture per case, so the text compared below comes from a single lookup.
    console::Capture out;
    EXPECT_EQ(find_pid(fake_, c.name, c.n), c.pid);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_FALSE(fake_.exists(kListFile));
  }
  // The shared platform has gathered the commands of all the cases by now. The command line is the
  // same whatever name or n is looked up, since the matching is done on the listing afterwards.
  for (const std::string& cmd : fake_.commands) EXPECT_EQ(cmd, "PSTAT /C > $$$$$$$$.$$$");
}

TEST_F(FaxStopTest, FindPidReadsTheListingAsTextInWholeLines) {
  // These ten characters count towards the line lengths below. With 244 more, a name starts at
  // offset 254 and ends at 266, and with PATH_MAX + 60 more it starts at PATH_MAX + 70, wholly
  // past the cut at PATH_MAX + 64.
  const std::string head = " 002B 0 0 ";
  // Paths of 300 characters and of PATH_MAX - 1 that end in the name.
  const std::string path300 = "/" + std::string(286, 'd') + "/FAXWORKS.EXE";
  // One slash, PATH_MAX - 15 letters and the 13 characters of "/FAXWORKS.EXE" make PATH_MAX - 1.
  // With the ten characters of head the line is PATH_MAX + 9 long, so it still fits uncut.
  const std::string path_max = "/" + std::string(PATH_MAX - 15, 'd') + "/FAXWORKS.EXE";
  struct Case {
    const char* what;
    std::string listing;
    std::uint32_t pid;
    std::string name;  // as printed
  } cases[] = {
      {"a path of 300 characters", head + path300 + "\n", 0x2B, path300},
      {"a path of PATH_MAX - 1 characters", head + path_max + "\r\n", 0x2B, path_max},
      {"the name just past the first piece", head + std::string(244, 'x') + "FAXWORKS.EXE\n", 0x2B,
       std::string(244, 'x') + "FAXWORKS.EXE"},
      {"a line of exactly one piece, then the next",
       head + std::string(243, 'x') + "\n" + head + "FAXWORKS.EXE\n", 0x2B, "FAXWORKS.EXE"},
      {"a long line without a line feed at the end", head + path300, 0x2B, path300},
      // The rest of a long line is part of it, never a process line of its own.
      {"the rest of a long line", " 0001 0 0 " + std::string(244, 'x') + " 2B 0 0 FAXWORKS.EXE\n",
       0, ""},
      // Past PATH_MAX + 64 characters a line is cut; the rest is passed over, and the next line
      // is read as usual.
      {"the name past the cut", head + std::string(PATH_MAX + 60, 'x') + "FAXWORKS.EXE\n", 0, ""},
      {"the line after a cut one",
       head + std::string(PATH_MAX + 60, 'x') + "FAXWORKS.EXE\n" + " 0007 0 0 FAXWORKS.EXE\n", 7,
       "FAXWORKS.EXE"},
      {"carriage returns dropped", " 0\r02B 0 0 FAX\rWORKS.EXE\r\n", 0x2B, "FAXWORKS.EXE"},
      {"0x1A ends the data", " 0001 0 0 X\n\x1a 0002 0 0 FAXWORKS.EXE\n", 0, ""},
      {"empty listing", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.listings = {c.listing};
    console::Capture out;
    EXPECT_EQ(find_pid(fake_, "FAXWORKS.EXE", 1), c.pid);
    // The listing gives ids in hexadecimal and the message shows them in decimal: 002B is printed
    // as PID=43. A lookup without a match prints nothing.
    EXPECT_EQ(out.text(), c.pid == 0 ? "" : "\n" + c.name + " PID=" + std::to_string(c.pid));
    EXPECT_FALSE(fake_.exists(kListFile));
  }
}

TEST_F(FaxStopTest, FindPidTakesOnlyTheUsersOwnProcesses) {
  const std::string listing = std::string(kHeader) +
                              " 0010 0001 0001 /tmp/decoy/FAXWORKS.EXE\n"
                              " 0011 0001 0001 /gone/FAXWORKS.EXE\n"
                              " 0012 0001 0001 /opt/fax/FAXWORKS.EXE\n"
                              " 0013 0001 0001 /home/u/FAXWORKS.EXE\n";
  fake_.listings = {listing};
  // Another user's process, one whose owner cannot be told (it has ended), then two of the
  // user's own: the others are passed over and do not count among the matches.
  fake_.owners = {{0x10, 1234}, {0x11, FakePlatform::kUnknown}};
  // Ids 0x10 and 0x11 are dropped before counting, so n = 1 gives 0x12, printed as 18, and n = 2
  // gives 0x13, printed as 19. Processes without an entry in owners count as the user's own.
  struct Case {
    unsigned n;
    std::uint32_t pid;
    const char* out;
  } cases[] = {
      {1, 0x12, "\n/opt/fax/FAXWORKS.EXE PID=18"},
      {2, 0x13, "\n/home/u/FAXWORKS.EXE PID=19"},
      {3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    console::Capture out;
    EXPECT_EQ(find_pid(fake_, "FAXWORKS.EXE", c.n), c.pid);
    EXPECT_EQ(out.text(), c.out);
  }
}

TEST_F(FaxStopTest, FindPidWithoutAListingSaysSoAndReadsNothing) {
  for (const bool command_fails : {false, true}) {
    SCOPED_TRACE(command_fails ? "the command fails" : "the file cannot be created");
    FakePlatform fake;
    // The listing holds a matching process, so a lookup that went on to read it after the failure
    // would return 9 rather than 0.
    fake.listings = {" 0009 0 0 FAXWORKS.EXE\n"};
    // The number of the lookup that fails, counted from 0. command_fails then chooses how: either
    // the file cannot be created and no command is run, or the command is run once and fails.
    fake.failing_lookup = 0;
    fake.command_fails = command_fails;
    console::Capture out;
    // An id of 0 is also the answer when nothing matches; this flag tells the two apart. It starts
    // false so that the true below must come from the call.
    bool failed = false;
    EXPECT_EQ(find_pid(fake, "FAXWORKS.EXE", 1, &failed), 0u);
    EXPECT_TRUE(failed);
    EXPECT_EQ(out.text(), "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".");
    EXPECT_EQ(fake.commands.size(), command_fails ? 1u : 0u);
    EXPECT_EQ(fake.count("process_owner"), 0u);
    EXPECT_FALSE(fake.exists(kListFile));
  }
}

TEST_F(FaxStopTest, FindPidDeletesOnlyTheFileItMade) {
  // The command puts another file under the name: the lookup still reads its own, and leaves
  // the other where it is.
  fake_.listings = {" 0009 0 0 FAXWORKS.EXE\n"};
  // The two files name different processes, so the id returned shows which one was read: 9 from
  // the lookup's own listing, 7 from the file put in its place.
  fake_.on_command = [](FakePlatform& fake) {
    fake.write_file(kListFile, " 0007 0 0 FAXWORKS.EXE\n");
  };
  console::Capture out;
  EXPECT_EQ(find_pid(fake_, "FAXWORKS.EXE", 1), 9u);
  ASSERT_TRUE(fake_.exists(kListFile));
  EXPECT_EQ(fake_.file_text(kListFile), " 0007 0 0 FAXWORKS.EXE\n");
}

TEST_F(FaxStopTest, FindPidRemovesTheListingOnceItHasReadIt) {
  fake_.listings = {" 0009 0 0 FAXWORKS.EXE\n"};
  console::Capture out;
  EXPECT_EQ(find_pid(fake_, "faxworks.exe", 1), 9u);
  // Comparing the whole list fixes the order and rules out further calls. The file is created
  // before the command runs, and removed last, after the matching process's owner has been
  // checked.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"create_listing $$$$$$$$.$$$", "run PSTAT /C > $$$$$$$$.$$$",
                                      "user_id", "process_owner 9", "remove $$$$$$$$.$$$"}));
}

TEST_F(FaxStopTest, StopFaxProgram) {
  const std::string running = std::string(kHeader) + " 0042 0001 0001 C:\\FAX\\FAXWORKS.EXE\n";
  const std::string gone = kHeader;
  // Id 0042 is hexadecimal for 66, the id that the windows and kills below refer to. The line
  // appears twice in a case's output when both lookups find the program.
  const char* line = "\nC:\\FAX\\FAXWORKS.EXE PID=66";
  struct Case {
    const char* what;
    std::vector<std::string> listings;
    // A window is its handle, whether its owner can be told, and the owner's process id. WM_QUIT
    // goes to the first window known to belong to the process found.
    std::vector<Window> windows;
    std::uint32_t kill_result;
    // 1 when the program was found and then obeyed or was killed, 0 when it was not running or had
    // ended by the kill, 2 when the kill failed in another way, and -1 when a listing could not be
    // made.
    int result;
    std::string out;
    std::vector<HWND> posted;
    std::vector<std::uint32_t> killed;
    int failing_lookup = -1;
  } cases[] = {
      {"not running", {gone}, {{5, true, 0}, {6, true, 9}}, 0, 0, "", {}, {}},
      {"obeys",
       {running, gone},
       {{5, true, 9}, {6, true, 66}},
       0,
       1,
       std::string(line) + " ... WM_QUIT sent!",
       {6},
       {}},
      {"ignores",
       {running},
       {{6, true, 66}},
       0,
       1,
       std::string(line) + " ... WM_QUIT sent!" + line + " ... killed!",
       {6},
       {66}},
      {"no window",
       {running},
       {{5, true, 9}},
       0,
       1,
       std::string(line) + line + " ... killed!",
       {},
       {66}},
      {"two windows: the first is asked",
       {running},
       {{6, true, 66}, {8, true, 66}},
       0,
       1,
       std::string(line) + " ... WM_QUIT sent!" + line + " ... killed!",
       {6},
       {66}},
      {"unknown owner passed over",
       {running, gone},
       {{6, false, 66}, {8, true, 66}},
       0,
       1,
       std::string(line) + " ... WM_QUIT sent!",
       {8},
       {}},
      {"ended before the kill",
       {running},
       {},
       ERROR_INVALID_PROCID,
       0,
       std::string(line) + line + "DosKillProcess error: return code = 303",
       {},
       {66}},
      {"a zombie by the kill",
       {running},
       {},
       ERROR_ZOMBIE_PROCESS,
       0,
       std::string(line) + line + "DosKillProcess error: return code = 217",
       {},
       {66}},
      {"kill refused after the request",
       {running},
       {{6, true, 66}},
       ERROR_ACCESS_DENIED,
       2,
       std::string(line) + " ... WM_QUIT sent!" + line + "DosKillProcess error: return code = 5",
       {6},
       {66}},
      {"still there after the kill",
       {running},
       {},
       ERROR_TIMEOUT,
       2,
       std::string(line) + line + "DosKillProcess error: return code = 640",
       {},
       {66}},
      {"started during the wait",
       {gone, running},
       {},
       0,
       1,
       std::string(line) + " ... killed!",
       {},
       {66}},
      // Without a listing nothing is asked or killed after it, and there is no waiting.
      {"no first listing",
       {running},
       {{6, true, 66}},
       0,
       -1,
       "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".",
       {},
       {},
       0},
      {"no second listing",
       {running},
       {{5, true, 9}},
       0,
       -1,
       std::string(line) + "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".",
       {},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.listings = c.listings;
    fake.windows = c.windows;
    fake.kill_result = c.kill_result;
    fake.failing_lookup = c.failing_lookup;
    console::Capture out;
    EXPECT_EQ(stop_fax_program(fake), c.result);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(fake.posted, c.posted);
    EXPECT_EQ(fake.killed, c.killed);
    // Held to the second listing, the one that named the id after the wait.
    EXPECT_EQ(fake.killed_listed, std::vector<std::uint64_t>(c.killed.size(), 2));
    // The five-second wait takes place even if the first lookup finds nothing, which is how a
    // program started during the wait is found and killed. It is left out when the first listing
    // fails.
    EXPECT_EQ(fake.sleeps, c.failing_lookup == 0 ? std::vector<std::uint32_t>{}
                                                 : std::vector<std::uint32_t>{5000});
    // The failing lookup stops at creating its file, before its command: none is run if the first
    // fails, one if the second does, and otherwise two.
    EXPECT_EQ(fake.commands.size(), c.failing_lookup == 0 ? 0u : c.failing_lookup == 1 ? 1u : 2u);
    // The window enumeration must be closed on all these paths, including when a match is found
    // before the last window.
    EXPECT_FALSE(fake.enumerating);
    EXPECT_FALSE(fake_.exists(kListFile));
  }
}

// Listings of thousands of processes: the matches are found in listing order.
TEST(FindPidInALongListing, TheMatchesAreFoundInListingOrder) {
  // Eight digits with leading zeros keep a decimal digit at index 1 for these sizes: 100000 is
  // written 000186A0. The remainder keeps the second field at four digits.
  const auto process_line = [](unsigned pid, const std::string& name) {
    char head[64];
    std::snprintf(head, sizeof head, " %08X %04X 01 ", pid, pid % 0x10000);
    return head + name + "\n";
  };
  for (unsigned count : {5000u, 100000u}) {
    SCOPED_TRACE(std::to_string(count) + " processes");
    std::string listing = "\n Process and Thread Information\n\n  PID  PPID SID NAME\n";
    const unsigned first = count / 2;
    // One ordinary process follows the last match. For 5000 processes the matches are 2500 and
    // 4999, and n = 3 has to run through to the end of the listing and give 0.
    const unsigned last = count - 1;
    for (unsigned pid = 1; pid <= count; ++pid) {
      const bool fax = pid == first || pid == last;
      listing +=
          process_line(pid, fax ? "/opt/fax/FAXWORKS.EXE" : "/usr/bin/prog" + std::to_string(pid));
    }
    FakePlatform fake;
    fake.listings = {listing};
    struct Lookup {
      unsigned n;
      unsigned expected;
    };
    for (const Lookup& l : {Lookup{1, first}, Lookup{2, last}, Lookup{3, 0}}) {
      SCOPED_TRACE("n " + std::to_string(l.n));
      console::Capture capture;
      EXPECT_EQ(find_pid(fake, "faxworks.exe", l.n), l.expected);
      EXPECT_EQ(capture.text(), l.expected == 0
                                    ? std::string()
                                    : "\n/opt/fax/FAXWORKS.EXE PID=" + std::to_string(l.expected));
      EXPECT_FALSE(fake.exists(kListFile));
    }
  }
}

}  // namespace
}  // namespace faxreaper
