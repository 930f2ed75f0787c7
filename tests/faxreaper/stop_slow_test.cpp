// The whole watchdog in real time: faxreaper and PSTAT from one bin directory, a quiet fax log,
// and as FAXWORKS.EXE under a real X server the tests' X client or Wine's notepad under Wine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "faxreaper/faxstop.hpp"
#include "tests/support/pidns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/wine.hpp"
#include "tests/support/xserver.hpp"

namespace {

using testsupport::FaxProgram;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::XServer;

TEST(WatchdogRealTime, AQuietLogEndsTheFaxProgram) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  XServer server;
  ASSERT_TRUE(server.ok()) << server.error();

  TempDir prefix;
  const auto install =
      run_program(CMAKE_COMMAND_BIN, {"--install", BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string bin = prefix.path() + "/bin";
  ASSERT_TRUE(testsupport::file_exists(bin + "/faxreaper"));
  ASSERT_TRUE(testsupport::file_exists(bin + "/PSTAT"));

  TempDir work;
  testsupport::write_file(work.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));
  FaxProgram fax(work.path(), "obey", "m");
  ASSERT_TRUE(fax.start());

  // PATH leads nowhere near PSTAT: the one beside faxreaper is found.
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

// The fax program as a user here has it: a Windows program started as "wine fw/FAXWORKS.EXE". It
// is found under that name, its main window is asked to close, it ends by itself and nothing is
// killed.
TEST(WatchdogRealTime, AQuietLogEndsNotepadUnderWine) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir work;
  testsupport::ScopedChdir cwd(work.path());
  testsupport::write_file(work.file("FAX.LOG"), std::string("1,2,3,4,Received,x\r\n"));
  testsupport::WineProgram fax("fw/FAXWORKS.EXE", work.file("prefix"));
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
            "\nfw/FAXWORKS.EXE PID=" +
                std::to_string(fax.pid()) + " ... WM_QUIT sent!");
  EXPECT_EQ(r.err, "");
  int status = 0;
  ASSERT_TRUE(fax.ended_within(0, &status)) << "notepad still runs";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(testsupport::file_exists(work.file(faxreaper::kListFile)));
}

}  // namespace
