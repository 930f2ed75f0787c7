#include "progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace voxmill
