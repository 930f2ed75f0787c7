// stop_fax_program against the fax program as it runs on this system: a Windows program under
// Wine (Wine's notepad.exe as FAXWORKS.EXE), with the real listing command and PSTAT, a real X
// server (Xvfb) and the real waits. Each test has a PID namespace, an X server and a Wine prefix
// of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ascii.hpp"
#include "console.hpp"
#include "faxstop.hpp"
#include "other_user.hpp"
#include "param_name.hpp"
#include "pidns.hpp"
#include "platform_posix.hpp"
#include "tempdir.hpp"
#include "wine.hpp"
#include "xserver.hpp"

namespace faxreaper {
namespace {

using testsupport::TempDir;
using testsupport::WineProgram;
using testsupport::XServer;

class FaxStopWine : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
    server_ = std::make_unique<XServer>();
    // Without an X server or Wine these tests cannot say anything: that is a failure.
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_FALSE(testsupport::wine_loader().empty()) << "Wine is not installed (package wine64)";
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string pstat_dir = std::filesystem::path(PSTAT_BIN).parent_path().string();
    ::setenv("PATH", (pstat_dir + ":" + old_path_).c_str(), 1);
    cwd_.emplace(dir_.path());
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    cwd_.reset();
  }

  // The line of a lookup that finds `name` with `pid`.
  static std::string found(const std::string& name, pid_t pid) {
    return "\n" + name + " PID=" + std::to_string(pid);
  }

  std::unique_ptr<XServer> server_;
  TempDir dir_;
  std::optional<testsupport::ScopedChdir> cwd_;
  std::string old_path_;
  SystemPlatform sys_;
};

// However its name is written, the program is listed under its Windows name in upper case,
// found, asked through its main window (not the unmapped "Default IME" window Wine keeps beside
// it), and ends by itself.
class FaxStopWineNamed : public FaxStopWine, public ::testing::WithParamInterface<const char*> {};

TEST_P(FaxStopWineNamed, NotepadClosesWhenAsked) {
  WineProgram fax(GetParam(), dir_.file("prefix"));
  std::string error;
  ASSERT_TRUE(fax.start(&error)) << error;

  console::Capture out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_fax_program(sys_), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.text(), found("FW/FAXWORKS.EXE", fax.pid()) + " ... WM_QUIT sent!");
  int status = 0;
  ASSERT_TRUE(fax.ended_within(0, &status)) << "still running";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Names, FaxStopWineNamed,
                         ::testing::Values("fw/FAXWORKS.EXE", "fw/faxworks.exe", "fw/FaxWorks.exe"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return testsupport::param_name(info.param);
                         });

// With unsaved text notepad asks whether to save it and stays: five seconds later it is killed,
// and it is gone once that has been reported.
TEST_F(FaxStopWine, NotepadWithUnsavedTextIsKilled) {
  WineProgram fax("fw/FaxWorks.exe", dir_.file("prefix"));
  std::string error;
  ASSERT_TRUE(fax.start(&error)) << error;
  ASSERT_TRUE(fax.type("fax"));

  console::Capture out;
  EXPECT_EQ(stop_fax_program(sys_), 1);
  const std::string line = found("FW/FAXWORKS.EXE", fax.pid());
  EXPECT_EQ(out.text(), line + " ... WM_QUIT sent!" + line + " ... killed!");
  int status = 0;
  ASSERT_TRUE(fax.ended_within(0, &status)) << "still running after \"killed!\"";
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

// A path of 300 characters: its line is longer than a piece of the listing.
TEST_F(FaxStopWine, APathOf300CharactersIsFound) {
  std::string exe = std::filesystem::canonical(dir_.path()).string();
  const std::string tail = "/FAXWORKS.EXE";
  while (exe.size() + tail.size() < 300) {
    exe += "/" + std::string(std::min<std::size_t>(100, 300 - tail.size() - exe.size() - 1), 'd');
  }
  exe += tail;
  ASSERT_EQ(exe.size(), 300u);
  WineProgram fax(exe, dir_.file("prefix"));
  std::string error;
  ASSERT_TRUE(fax.start(&error)) << error;

  console::Capture out;
  EXPECT_EQ(stop_fax_program(sys_), 1);
  EXPECT_EQ(out.text(), found(ascii::to_upper(exe), fax.pid()) + " ... WM_QUIT sent!");
  int status = 0;
  EXPECT_TRUE(fax.ended_within(0, &status)) << "still running";
}

// Another user's FAXWORKS.EXE, listed before the user's own, is passed over: it is neither asked
// nor killed, and the user's own fax program is ended.
TEST_F(FaxStopWine, AnotherUsersDecoyIsPassedOver) {
  namespace fs = std::filesystem;
  // Somewhere the other user may run it from.
  testsupport::ReachableDir reach({1234});
  if (!reach.usable()) GTEST_SKIP() << reach.skip_reason();
  const std::string decoy_exe = reach.copy("/bin/sleep", "decoy/FAXWORKS.EXE");
  ASSERT_FALSE(decoy_exe.empty());
  const pid_t decoy = ::fork();
  if (decoy == 0) {
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=1234", "--regid=1234", "--clear-groups",
            decoy_exe.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(decoy, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{decoy};
  // Once it runs the decoy, setpriv has changed the user.
  const std::string link = "/proc/" + std::to_string(decoy) + "/exe";
  for (int i = 0; i < 500 && fs::read_symlink(link).string() != decoy_exe; ++i) ::usleep(10000);
  ASSERT_EQ(fs::read_symlink(link).string(), decoy_exe);
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(decoy)).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 1234u);

  WineProgram fax("fw/FAXWORKS.EXE", dir_.file("prefix"));
  std::string error;
  ASSERT_TRUE(fax.start(&error)) << error;
  ASSERT_LT(decoy, fax.pid()) << "the decoy is to be listed first";

  console::Capture out;
  EXPECT_EQ(stop_fax_program(sys_), 1);
  EXPECT_EQ(out.text(), found("FW/FAXWORKS.EXE", fax.pid()) + " ... WM_QUIT sent!");
  int status = 0;
  EXPECT_TRUE(fax.ended_within(0, &status)) << "the fax program still runs";
  EXPECT_EQ(::waitpid(decoy, &status, WNOHANG), 0) << "the decoy has ended";
}

}  // namespace
}  // namespace faxreaper
