// The whole watchdog in real time: faxreaper and PSTAT as installed under a prefix, a quiet fax
// log, and as FAXWORKS.EXE under a real X server the tests' X client or Wine's notepad under Wine;
// then against another user's listing and a stopped X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ascii.hpp"
#include "faxstop.hpp"
#include "other_user.hpp"
#include "pidns.hpp"
#include "process.hpp"
#include "tempdir.hpp"
#include "wine.hpp"
#include "xserver.hpp"

namespace {

using testsupport::FaxProgram;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::XServer;

TEST(WatchdogInstalled, AQuietLogEndsTheFaxProgram) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  XServer server;
  ASSERT_TRUE(server.ok()) << server.error();

  TempDir prefix;
  const auto install =
      run_program(CMAKE_COMMAND_BIN, {"--install", BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string bin = prefix.path() + "/bin";
  ASSERT_TRUE(testsupport::file_exists(bin + "/faxreaper"));
  // PSTAT is a private helper, off the PATH.
  ASSERT_TRUE(testsupport::file_exists(prefix.path() + "/libexec/faxreaper/PSTAT"));
  ASSERT_FALSE(testsupport::file_exists(bin + "/PSTAT"));

  TempDir work;
  testsupport::write_file(work.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));
  FaxProgram fax(work.path(), "obey", "m");
  ASSERT_TRUE(fax.start());

  // PATH leads nowhere near PSTAT: the one of this installation is found, from faxreaper's own
  // directory.
  testsupport::RunOptions options;
  options.cwd = work.path();
  options.env_set = {"DISPLAY=" + server.display(), "PATH=/usr/bin:/bin"};
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_program(bin + "/faxreaper", {"FAX.LOG"}, options);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nWaiting 60 seconds till reading FAX.LOG"
            "\nRead FAX.LOG ... no fax activity"
            "\nRead FAX.LOG ... no fax activity"
            "\n" +
                fax.path() + " PID=" + std::to_string(fax.pid()) + " ... WM_QUIT sent!");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(seconds, 67);
  EXPECT_LT(seconds, 90);
  EXPECT_EQ(fax.requests(), "delete 0\n");
  const int status = fax.reap(1000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(testsupport::file_exists(work.file(faxreaper::kListFile)));
}

// The fax program as a user here has it: a Windows program started as "wine fw/FaxWorks.exe". It
// is found under its Windows name in upper case, its main window is asked to close, it ends by
// itself and nothing is killed.
TEST(WatchdogInstalled, AQuietLogEndsNotepadUnderWine) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir work;
  testsupport::ScopedChdir cwd(work.path());
  testsupport::write_file(work.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));
  testsupport::WineProgram fax("fw/FaxWorks.exe", work.file("prefix"));
  std::string error;
  ASSERT_TRUE(fax.start(&error)) << error;

  testsupport::RunOptions options;
  options.cwd = work.path();
  options.env_set = {"DISPLAY=" + server.display(), "PATH=/usr/bin:/bin"};
  const auto r = run_program(FAXREAPER_BIN, {"FAX.LOG"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nWaiting 60 seconds till reading FAX.LOG"
            "\nRead FAX.LOG ... no fax activity"
            "\nRead FAX.LOG ... no fax activity"
            "\nFW/FAXWORKS.EXE PID=" +
                std::to_string(fax.pid()) + " ... WM_QUIT sent!");
  EXPECT_EQ(r.err, "");
  int status = 0;
  ASSERT_TRUE(fax.ended_within(0, &status)) << "notepad still runs";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(testsupport::file_exists(work.file(faxreaper::kListFile)));
}

// The headline attack in real time: another user (uid 1234) has put a read-only listing into a
// sticky directory that names a process of the user's; faxreaper, run there by the user
// (uid 1000), cannot make a listing of its own, says so and ends with status 3. Nothing is
// killed.
TEST(WatchdogInstalled, AnotherUsersListingIsNeverActedOn) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  // The programs and the files where both users can reach them.
  testsupport::ReachableDir base({1000, 1234});
  if (!base.usable()) GTEST_SKIP() << base.skip_reason();
  const std::string faxreaper = base.copy(FAXREAPER_BIN, "bin/faxreaper");
  ASSERT_FALSE(faxreaper.empty());
  ASSERT_FALSE(base.copy(PSTAT_BIN, "bin/PSTAT").empty());
  const std::string work = base.file("tmp");
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(work.c_str(), 01777), 0);
  testsupport::write_file(base.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));

  const pid_t victim = testsupport::start_program(
      testsupport::kSetpriv, testsupport::as_user(1000, "/bin/sleep", {"1000"}));
  ASSERT_GT(victim, 0);
  char line[64];
  std::snprintf(line, sizeof line, " %08X 00000001 00000001 /opt/FAXWORKS.EXE\n",
                static_cast<unsigned>(victim));
  testsupport::RunOptions in_work;
  in_work.cwd = work;
  const auto planted = run_program(
      testsupport::kSetpriv,
      testsupport::as_user(
          1234, "/bin/sh",
          {"-c", "printf '%s' \"$1\" > '$$$$$$$$.$$$' && chmod 0444 '$$$$$$$$.$$$'", "sh", line}),
      in_work);
  ASSERT_EQ(planted.status, 0) << planted.err;

  testsupport::RunOptions options = in_work;
  options.env_set = {"PATH=/usr/bin:/bin"};
  options.env_unset = {"DISPLAY"};
  const auto r =
      run_program(testsupport::kSetpriv,
                  testsupport::as_user(1000, faxreaper, {base.file("FAX.LOG")}), options);
  const std::string shown = base.path() + "/FAX.LOG";
  const std::string upper = ascii::to_upper(shown);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\nWaiting 60 seconds till reading " + upper + "\nRead " + upper +
                       " ... no fax activity\nRead " + upper + " ... no fax activity" +
                       "\nCan't run \"PSTAT /C > $$$$$$$$.$$$\".");
  EXPECT_EQ(r.err, "");
  int status = 0;
  EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the victim is gone";
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
  const auto left = testsupport::read_file(work + "/" + faxreaper::kListFile);
  EXPECT_EQ(std::string(left.begin(), left.end()), line);
}

// An X server that has stopped answering holds the ending up by the window step's few seconds
// at most: the fax program, which ignores close requests anyway, is killed after the wait.
TEST(WatchdogInstalled, AStoppedXServerDoesNotStopTheEnding) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir work;
  testsupport::write_file(work.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));
  FaxProgram fax(work.path(), "ignore", "m");
  ASSERT_TRUE(fax.start());
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);

  testsupport::RunOptions options;
  options.cwd = work.path();
  options.env_set = {"DISPLAY=" + server.display(), "PATH=/usr/bin:/bin"};
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_program(FAXREAPER_BIN, {"FAX.LOG"}, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(server.pid(), SIGCONT);

  const std::string found = "\n" + fax.path() + " PID=" + std::to_string(fax.pid());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nWaiting 60 seconds till reading FAX.LOG"
            "\nRead FAX.LOG ... no fax activity"
            "\nRead FAX.LOG ... no fax activity" +
                found + found + " ... killed!");
  EXPECT_EQ(r.err, "");
  // 62 seconds of the schedule, then at most the window step's 3 seconds and the 5-second wait,
  // and the two lookups and the starts, which a loaded machine may stretch by seconds: a window
  // step held by the stopped server would hold the run for as long as the server stays stopped
  // (the window step's own limit is held to its 3 seconds in platform_x11_test).
  EXPECT_GE(seconds, 62.0 + 5.0);
  EXPECT_LT(seconds, 62.0 + 3.0 + 5.0 + 15.0);
  EXPECT_EQ(fax.requests(), "");
  const int status = fax.reap(1000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A fax program that outlives the kill: process 1 of a PID namespace of its own, with faxreaper
// run inside that namespace, where SIGKILL never reaches it. The whole schedule runs, the kill
// fails with ERROR_TIMEOUT, and faxreaper ends with status 4 so that the script that ran it
// knows the fax program is still there.
TEST(WatchdogInstalled, AFaxProgramThatOutlivesTheKillEndsWithStatus4) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  TempDir work;
  testsupport::write_file(work.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));
  const std::string fax = work.file("FAXWORKS.EXE");
  std::filesystem::copy_file("/bin/sleep", fax);
  ASSERT_EQ(::chmod(fax.c_str(), 0755), 0);
  testsupport::NamespaceInit init(fax, {"200"});
  ASSERT_TRUE(init.ok()) << init.error();

  testsupport::RunOptions options;
  options.env_set = {"PATH=/usr/bin:/bin"};
  options.env_unset = {"DISPLAY"};
  const auto r = run_program(testsupport::NamespaceInit::kNsenter,
                             init.enter(work.path(), FAXREAPER_BIN, {"FAX.LOG"}), options);
  const std::string found = "\n" + fax + " PID=1";
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out,
            "\nWaiting 60 seconds till reading FAX.LOG"
            "\nRead FAX.LOG ... no fax activity"
            "\nRead FAX.LOG ... no fax activity" +
                found + found + "DosKillProcess error: return code = 640");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(init.running()) << "the fax program was ended after all";
  EXPECT_FALSE(testsupport::file_exists(work.file(faxreaper::kListFile)));
}

}  // namespace
