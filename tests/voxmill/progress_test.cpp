#include "progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tempdir.hpp"
#include "wavfile.hpp"

namespace voxmill {
namespace {

// A pseudo-terminal: what is drawn on its terminal side is read on the other.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool usable() const { return master_ >= 0; }
  int terminal() const { return slave_; }

  // Everything drawn so far.
  std::string drawn() {
    std::string s;
    pollfd p{master_, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 50) == 1) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(Progress, DrawnOnATerminalAfterASecondAtMostTenTimesASecondAndErased) {
  Pty pty;
  if (!pty.usable()) GTEST_SKIP() << "no pseudo-terminal";
  Progress progress(200, pty.terminal());
  progress.update(10);
  EXPECT_EQ(pty.drawn(), "");  // within the first second
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  progress.update(100);
  // Drawn after what the line holds, and stepped back over.
  EXPECT_EQ(pty.drawn(), "  50%\b\b\b\b\b");
  progress.update(150);
  EXPECT_EQ(pty.drawn(), "");  // within a tenth of a second of the last
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  progress.update(200);
  EXPECT_EQ(pty.drawn(), " 100%\b\b\b\b\b");
  progress.finish();
  EXPECT_EQ(pty.drawn(), "     \b\b\b\b\b");
  progress.finish();
  EXPECT_EQ(pty.drawn(), "");
}

TEST(Progress, NothingWhereTheStreamIsNoTerminalOrTheRunIsShort) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Progress progress(10, fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    progress.update(5);
  }
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  Pty pty;
  if (!pty.usable()) GTEST_SKIP() << "no pseudo-terminal";
  {
    Progress progress(10, pty.terminal());
    progress.update(5);
  }
  EXPECT_EQ(pty.drawn(), "");
}

// The built program on a recording that takes it more than a second (on one CPU), with standard
// error a terminal: the percentage is drawn there, after the last message, and erased; the
// messages on standard output are those of the same run without a terminal, which draws
// nothing.
TEST(Progress, TheBuiltProgramDrawsItOnAStandardErrorThatIsATerminal) {
  Pty pty;
  if (!pty.usable()) GTEST_SKIP() << "no pseudo-terminal";
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("in.wav"),
                          testsupport::wav_file({}, testsupport::signal_bytes(1500000)));
  // Runs the program with standard error on `err`; returns its status and what it wrote on
  // standard output.
  auto run = [&](int err, std::string& drawn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      cpu_set_t all;
      cpu_set_t one;
      CPU_ZERO(&one);
      if (::sched_getaffinity(0, sizeof all, &all) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
          if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
          }
        }
        ::sched_setaffinity(0, sizeof one, &one);
      }
      const int out = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.path().c_str()) != 0) {
        ::_exit(126);
      }
      ::execl(VOXMILL_BIN, "voxmill", "--best", "in.wav", "out", "2", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = -1;
    while (::waitpid(pid, &status, WNOHANG) == 0) drawn += pty.drawn();
    drawn += pty.drawn();
    const std::vector<std::uint8_t> out = testsupport::read_file(dir.file("stdout"));
    return std::pair{status, std::string(out.begin(), out.end())};
  };
  std::string drawn;
  const auto [status, out] = run(pty.terminal(), drawn);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string erase = "     \b\b\b\b\b";
  EXPECT_NE(drawn.find("%\b\b\b\b\b"), std::string::npos) << drawn;
  ASSERT_GE(drawn.size(), erase.size());
  EXPECT_EQ(drawn.substr(drawn.size() - erase.size()), erase);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string none;
  const auto [quiet_status, quiet_out] = run(fds[1], none);
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  EXPECT_EQ(quiet_status, status);
  EXPECT_EQ(quiet_out, out);
  EXPECT_NE(out.find("\nConverting to ADPCM ... "), std::string::npos);
}

}  // namespace
}  // namespace voxmill
