// stop_fax_program end to end: the real listing command and PSTAT, a real X server (Xvfb) and
// the tests' own X client running as FAXWORKS.EXE. Only the 5-second wait is shortened: it is
// recorded and replaced by a short real one. The X server may also be stopped, or DISPLAY name a
// socket that accepts connections and never answers: the fax program is ended all the same,
// within the window step's few seconds and the wait. The fax program may run in a PID namespace
// of its own, its windows may name another machine, another client may claim its id for a
// window of its own, and the server may lack the X-Resource extension that tells whose a window
// is.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console.hpp"
#include "faxstop.hpp"
#include "param_name.hpp"
#include "pidns.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "short_waits.hpp"
#include "tempdir.hpp"
#include "xserver.hpp"

namespace faxreaper {
namespace {

using testsupport::FaxProgram;
using testsupport::TempDir;
using testsupport::XServer;

// What DISPLAY leads the watchdog to.
enum class Display {
  Live,     // the running Xvfb
  None,     // DISPLAY unset
  Stopped,  // the Xvfb, stopped (SIGSTOP) once the fax program is up
  Silent,   // a listening socket that never answers
  NoXRes,   // an Xvfb of its own without the X-Resource extension
};

struct Case {
  const char* what;
  const char* mode;     // nullptr: the fax program is not running
  const char* windows;  // one letter per window: "m" mapped, "u" unmapped, "i" iconic
  Display display;
  // The expected output, "@" standing for the line "\n<path> PID=<pid>".
  const char* out;
  int result;
  const char* requests;  // the close requests the client received
  int end_signal;        // 0: the client exited by itself
  // The WM_CLIENT_MACHINE of the fax program's windows: nullptr not set, "@" this machine's name.
  const char* machine = nullptr;
  bool nested = false;  // the fax program in a PID namespace of its own
  // Another client, started after the fax program, with one window at the bottom of the stack
  // whose _NET_WM_PID is the fax program's id and whose WM_CLIENT_MACHINE is this ("" not set);
  // nullptr for none. It must never be asked.
  const char* liar = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

const Case kCases[] = {
    {"obeys", "obey", "m", Display::Live, "@ ... WM_QUIT sent!", 1, "delete 0\n", 0},
    {"ignores", "ignore", "m", Display::Live, "@ ... WM_QUIT sent!@ ... killed!", 1, "delete 0\n",
     SIGTERM},
    // SIGTERM has no effect: the kill goes on to SIGKILL, and "killed!" means it is gone.
    {"ignores SIGTERM too", "deaf", "m", Display::Live, "@ ... WM_QUIT sent!@ ... killed!", 1,
     "delete 0\n", SIGKILL},
    {"no window", "nowindow", "", Display::Live, "@@ ... killed!", 1, "", SIGTERM},
    {"two windows, the first asked", "ignore", "mm", Display::Live,
     "@ ... WM_QUIT sent!@ ... killed!", 1, "delete 0\n", SIGTERM},
    // Only the windows that are shown count: an unmapped one (as Wine keeps one beside each
    // program) is passed over; one a window manager keeps minimised is asked.
    {"an unmapped window passed over", "obey", "um", Display::Live, "@ ... WM_QUIT sent!", 1,
     "delete 1\n", 0},
    {"only unmapped windows", "ignore", "uu", Display::Live, "@@ ... killed!", 1, "", SIGTERM},
    {"a minimised window asked", "obey", "ui", Display::Live, "@ ... WM_QUIT sent!", 1,
     "delete 1\n", 0},
    {"no display to ask on", "ignore", "m", Display::None, "@@ ... killed!", 1, "", SIGTERM},
    {"not running", nullptr, "", Display::Live, "", 0, "", 0},
    // A server that does not answer holds the ending up by the window step's deadline at most.
    {"X server stopped", "ignore", "m", Display::Stopped, "@@ ... killed!", 1, "", SIGTERM},
    {"display that never answers", "ignore", "m", Display::Silent, "@@ ... killed!", 1, "",
     SIGTERM},
    // The server tells whose a window is, whatever the window says: a fax program in a PID
    // namespace of its own, whose _NET_WM_PID is its id in there (1), is asked; so is one whose
    // windows name another machine; a window that claims the fax program's id is not.
    {"in a PID namespace of its own", "obey", "m", Display::Live, "@ ... WM_QUIT sent!", 1,
     "delete 0\n", 0, nullptr, true},
    {"naming another machine, the server knows better", "obey", "m", Display::Live,
     "@ ... WM_QUIT sent!", 1, "delete 0\n", 0, "elsewhere.example"},
    {"a window below claiming its id", "obey", "m", Display::Live, "@ ... WM_QUIT sent!", 1,
     "delete 0\n", 0, nullptr, false, ""},
    // Without X-Resource the server cannot say: _NET_WM_PID tells, for windows of this machine.
    {"no X-Resource, no machine named", "obey", "m", Display::NoXRes, "@ ... WM_QUIT sent!", 1,
     "delete 0\n", 0},
    {"no X-Resource, this machine named", "obey", "m", Display::NoXRes, "@ ... WM_QUIT sent!", 1,
     "delete 0\n", 0, "@"},
    {"no X-Resource, another machine named", "ignore", "m", Display::NoXRes, "@@ ... killed!", 1,
     "", SIGTERM, "elsewhere.example"},
    {"no X-Resource, a window below of another machine claiming its id", "obey", "m",
     Display::NoXRes, "@ ... WM_QUIT sent!", 1, "delete 0\n", 0, "@", false, "elsewhere.example"},
};

// This machine's name, as X clients name it in WM_CLIENT_MACHINE; "@" stands for it.
std::string machine_name(const char* spec) {
  if (std::string(spec) != "@") return spec;
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The window step's deadline, and the 5-second wait it may never make longer than that.
constexpr auto kWindowStepLimit = std::chrono::seconds(3);
constexpr auto kQuitWait = std::chrono::seconds(5);

// A socket that takes connections and never says a word, as the local display ":N": libxcb
// tries the abstract socket "/tmp/.X11-unix/XN" first. A number far above those that servers
// take keeps it clear of them.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int n = 900; n < 1000 && display_.empty(); ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: a leading zero
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
        fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

class PlatformX11 : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { server_ = new XServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Without an X server these tests cannot say anything: that is a failure, not a skip.
    ASSERT_TRUE(server_->ok()) << server_->error();
    SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The built PSTAT is not beside this test binary: PATH leads to it.
    const std::string pstat_dir = std::filesystem::path(PSTAT_BIN).parent_path().string();
    ::setenv("PATH", (pstat_dir + ":" + old_path_).c_str(), 1);
    cwd_.emplace(dir_.path());
  }
  void TearDown() override {
    ::kill(server_->pid(), SIGCONT);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("PATH", old_path_.c_str(), 1);
    cwd_.reset();
  }

  static XServer* server_;
  TempDir dir_;
  std::optional<testsupport::ScopedChdir> cwd_;
  std::string old_path_;
  testsupport::ShortWaits sys_{1000};
};

XServer* PlatformX11::server_ = nullptr;

TEST_P(PlatformX11, EndsTheFaxProgram) {
  const Case& c = GetParam();
  std::unique_ptr<XServer> plain;
  if (c.display == Display::NoXRes) {
    plain = std::make_unique<XServer>(std::vector<std::string>{"-extension", "X-Resource"});
    ASSERT_TRUE(plain->ok()) << plain->error();
  }
  std::unique_ptr<FaxProgram> fax;
  std::unique_ptr<FaxProgram> liar;
  std::string line;
  if (c.mode != nullptr) {
    testsupport::ClientOptions options;
    if (c.machine != nullptr) options.machine = machine_name(c.machine);
    options.nested = c.nested;
    fax = std::make_unique<FaxProgram>(dir_.path(), c.mode, c.windows, options);
    ASSERT_TRUE(fax->start());
    line = "\n" + fax->path() + " PID=" + std::to_string(fax->pid());
  }
  if (c.liar != nullptr) {
    testsupport::ClientOptions options;
    options.name = "liar";
    options.claimed_pid = std::to_string(fax->pid());
    if (*c.liar != '\0') options.machine = machine_name(c.liar);
    liar = std::make_unique<FaxProgram>(dir_.path(), "ignore", "b", options);
    ASSERT_TRUE(liar->start());
  }
  std::string expected;
  for (const char* p = c.out; *p != '\0'; ++p) {
    if (*p == '@')
      expected += line;
    else
      expected += *p;
  }
  SilentDisplay silent;
  switch (c.display) {
    case Display::Live:
    case Display::NoXRes:
      break;
    case Display::None:
      ::unsetenv("DISPLAY");
      break;
    case Display::Stopped:
      ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
      break;
    case Display::Silent:
      ASSERT_FALSE(silent.display().empty()) << "no display number free for the silent socket";
      ::setenv("DISPLAY", silent.display().c_str(), 1);
      break;
  }

  console::Capture out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_fax_program(sys_), c.result);
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(server_->pid(), SIGCONT);
  EXPECT_LT(took, kWindowStepLimit + kQuitWait);
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(sys_.sleeps, std::vector<std::uint32_t>{5000});
  EXPECT_FALSE(testsupport::file_exists(kListFile));
  if (liar) {
    EXPECT_EQ(liar->requests(), "");
  }
  if (fax) {
    EXPECT_EQ(fax->requests(), c.requests);
    const int status = fax->reap(5000);
    if (c.end_signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.end_signal) << status;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformX11, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return testsupport::param_name(info.param.what);
                         });

// faxreaper in a container, its fax program beside it, the X server outside: the server names
// the processes by the ids they have outside, so its word is not taken (it names faxreaper's own
// connection under another id than faxreaper's), and the fax program's _NET_WM_PID, its id inside
// as the listing shows it, tells. Taking the server's word there would ask no window at all.
TEST(PlatformX11InAContainer, TheServerOutsideIsNotBelieved) {
  SKIP_UNLESS_PRIVATE_PID_NAMESPACE();
  XServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir dir;
  const std::string exe = std::filesystem::canonical(dir.path()).string() + "/FAXWORKS.EXE";
  std::filesystem::copy_file(TEST_XCLIENT_BIN, exe);
  const std::string pstat_dir = std::filesystem::path(PSTAT_BIN).parent_path().string();
  // Inside: the fax program started in the background, then the ending once its window is up;
  // a fax program still there 30 s later is killed (fax=137), so that the wait for it ends.
  const std::string script =
      "./FAXWORKS.EXE obey m ready requests & echo $! > pid\n"
      "i=0; while [ ! -e ready ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
      "\"$0\"; echo \" result=$?\"\n"
      "(sleep 30; kill -KILL $(cat pid)) 2>/dev/null &\n"
      "wait $(cat pid); echo \" fax=$?\"\n";
  testsupport::RunOptions options;
  options.cwd = dir.path();
  options.env_set = {"PATH=" + pstat_dir + ":/usr/bin:/bin"};
  const auto r = testsupport::run_program(
      "/usr/bin/unshare",
      {"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", script, TEST_STOP_ONCE_BIN},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto pid = testsupport::read_file(dir.file("pid"));
  const std::string inner_pid(pid.begin(), std::find(pid.begin(), pid.end(), '\n'));
  EXPECT_EQ(r.out, "\n" + exe + " PID=" + inner_pid + " ... WM_QUIT sent! result=1\n fax=0\n");
  const auto requests = testsupport::read_file(dir.file("requests"));
  EXPECT_EQ(std::string(requests.begin(), requests.end()), "delete 0\n");
}

}  // namespace
}  // namespace faxreaper
