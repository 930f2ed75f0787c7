// /proc/PID/stat as the kernel writes it, command names of every kind included, and the file of
// a real process.
#include "proc_stat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "emulator.hpp"

namespace {

// A line as the kernel writes it: `head` (pid, name, state, ppid, pgrp and session), the fields
// up to the start time, `start`, and the fields after it.
std::string line(const std::string& head, const std::string& start) {
  return head + " 34816 42 4194304 105 0 0 0 3 1 0 0 20 0 1 0 " + start +
         " 8331264 198 18446744073709551615 1 1 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcStat, Parse) {
  struct Case {
    std::string text;
    bool ok;
    const char* comm;
    char state;
    unsigned long ppid;
    unsigned long session;
    std::uint64_t start_time;
  } cases[] = {
      {line("42 (sleep) S 7 42 9", "123456"), true, "sleep", 'S', 7, 9, 123456},
      {line("42 (my sleep) Z 7 42 9", "5"), true, "my sleep", 'Z', 7, 9, 5},
      // The name may hold parentheses, ") " included: the fields follow the last ")".
      {line("42 (a) R 1 1 1 2 3 4 5 (b) S 7 42 9", "77"), true, "a) R 1 1 1 2 3 4 5 (b", 'S', 7, 9,
       77},
      {line("42 () X 0 0 0", "0"), true, "", 'X', 0, 0, 0},
      {line("42 (sleep) S 7 42 9", "18446744073709551615"), true, "sleep", 'S', 7, 9, UINT64_MAX},
      // A start time beyond 64 bits, or no number, is no start time.
      {line("42 (sleep) S 7 42 9", "18446744073709551616"), false, nullptr, 0, 0, 0, 0},
      {line("42 (sleep) S 7 42 9", "12x"), false, nullptr, 0, 0, 0, 0},
      {line("42 (sleep) S 7 42 9", "-1"), false, nullptr, 0, 0, 0, 0},
      // Cut before the start time.
      {"42 (sleep) S 7 42 9 34816 42 4194304 105 0 0 0 3 1 0 0 20 0 1 0", false, nullptr, 0, 0, 0,
       0},
      {line("42 (sleep) SS 7 42 9", "1"), false, nullptr, 0, 0, 0, 0},
      {"42 (sleep) S 7 42", false, nullptr, 0, 0, 0, 0},
      {"42 sleep S 7 42 9", false, nullptr, 0, 0, 0, 0},
      {"42 )sleep( S 7 42 9", false, nullptr, 0, 0, 0, 0},
      {"", false, nullptr, 0, 0, 0, 0},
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
    EXPECT_EQ(st.start_time, c.start_time);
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
  // Started before now, on the boot-time clock in clock ticks.
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &now), 0);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_LE(st.start_time, static_cast<std::uint64_t>(now.tv_sec) * hz +
                               static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u);
  EXPECT_GT(st.start_time, 0u);
  // Its main thread runs.
  EXPECT_EQ(proc_stat::running_thread(static_cast<std::uint32_t>(::getpid()), st),
            static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(proc_stat::mounted());
  EXPECT_FALSE(proc_stat::read(0, &st));
}

}  // namespace
