#include "cleanup.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace voxmill
