// /proc/PID/stat as the kernel writes it, command names of every kind included, and the file of
// a real process.
#include "proc_stat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "emulator.hpp"

namespace {

TEST(ProcStat, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* comm;
    char state;
    unsigned long ppid;
    unsigned long session;
  } cases[] = {
      {"42 (sleep) S 7 42 9 34816 0", true, "sleep", 'S', 7, 9},
      {"42 (my sleep) Z 7 42 9 0", true, "my sleep", 'Z', 7, 9},
      // The name may hold parentheses, ") " included: the fields follow the last ")".
      {"42 (a) R 1 1 1 (b) S 7 42 9 0", true, "a) R 1 1 1 (b", 'S', 7, 9},
      {"42 () X 0 0 0 0", true, "", 'X', 0, 0},
      {"42 (sleep) S 7 42", false, nullptr, 0, 0, 0},
      {"42 sleep S 7 42 9", false, nullptr, 0, 0, 0},
      {"42 )sleep( S 7 42 9", false, nullptr, 0, 0, 0},
      {"", false, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    proc_stat::ProcStat st;
    ASSERT_EQ(proc_stat::parse(c.text, &st), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(st.comm, c.comm);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.ppid, c.ppid);
    EXPECT_EQ(st.session, c.session);
  }
}

TEST(ProcStat, ReadsARealProcess) {
  if (!testsupport::emulator().empty()) {
    GTEST_SKIP() << "under " << testsupport::emulator()
                 << " a process's own /proc/PID/stat is the emulator's rendering";
  }
  proc_stat::ProcStat st;
  ASSERT_TRUE(proc_stat::read(static_cast<std::uint32_t>(::getpid()), &st));
  EXPECT_EQ(st.state, 'R');
  EXPECT_EQ(st.ppid, static_cast<unsigned long>(::getppid()));
  EXPECT_EQ(st.session, static_cast<unsigned long>(::getsid(0)));
  EXPECT_FALSE(proc_stat::read(0, &st));
}

}  // namespace
