#include "cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include "output_file.hpp"
#include "tempdir.hpp"

namespace voxmill {
namespace {

// While the temporary file exists the four signals remove it; before and after, their actions
// are what they were, and an ignored one stays ignored.
TEST(CleanupTest, SignalHandlersLiveAsLongAsTheTemporaryFile) {
  testsupport::TempDir dir;
  auto handler_of = [](int sig) {
    struct sigaction act {};
    ::sigaction(sig, nullptr, &act);
    return act.sa_handler;
  };
  const auto saved_hup = std::signal(SIGHUP, SIG_IGN);
  {
    OutputFile out;
    ASSERT_TRUE(out.create(dir.file("o")));
    for (int sig : {SIGINT, SIGPIPE, SIGTERM}) EXPECT_NE(handler_of(sig), SIG_DFL) << sig;
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    ASSERT_TRUE(out.close());
  }
  for (int sig : {SIGINT, SIGPIPE, SIGTERM}) EXPECT_EQ(handler_of(sig), SIG_DFL) << sig;
  EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  std::signal(SIGHUP, saved_hup);
}

// A signal held back while the output is put in place cancels the run only where it would end
// the program once let through: one whose handler the cleanup installed. One that is ignored
// (the kernel keeps it waiting while it is blocked, and drops it once it is not) or that was
// blocked already (the mask the program was started with) never ends it, and cancels nothing.
TEST(CleanupTest, OnlyASignalThatWouldEndTheProgramCountsAsWaiting) {
  const struct {
    const char* name;
    bool ignored;         // SIG_IGN before the cleanup is armed
    bool blocked_before;  // blocked before the cleanup blocks it
    bool counts;
  } cases[] = {
      {"handled", false, false, true},
      {"ignored", true, false, false},
      {"blocked before", false, true, false},
  };
  testsupport::TempDir dir;
  const int dir_fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction saved {};
    struct sigaction act {};
    act.sa_handler = c.ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGHUP, &act, &saved);
    sigset_t outer;
    ::sigprocmask(c.blocked_before ? SIG_BLOCK : SIG_UNBLOCK, &hup, &outer);
    {
      BlockedSignals blocked;
      ASSERT_TRUE(arm_cleanup(dir_fd, "temp"));
      EXPECT_FALSE(cleanup_signal_pending(blocked));
      ::raise(SIGHUP);
      EXPECT_EQ(cleanup_signal_pending(blocked), c.counts);
      disarm_cleanup();
      // Taken back before anything lets it through.
      const timespec now{0, 0};
      EXPECT_EQ(::sigtimedwait(&hup, nullptr, &now), SIGHUP);
    }
    ::sigprocmask(SIG_SETMASK, &outer, nullptr);
    ::sigaction(SIGHUP, &saved, nullptr);
  }
  ::close(dir_fd);
}

}  // namespace
}  // namespace voxmill
