#include "posix_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> handled{0};
void count_signal(int) { handled.fetch_add(1); }

// SIGUSR1 caught without SA_RESTART for as long as it lives, so that each one sent to a thread
// blocked in a read or write of a pipe ends that call with EINTR (or a short count).
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction act {};
    act.sa_handler = count_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    if (::sigaction(SIGUSR1, &act, &old_) != 0) std::abort();
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  // Signals `thread` until `calls` (the calls it has made of the system call under test) reaches
  // `wanted`, every call after the first being one that a signal interrupted, or until the
  // thread says it has `finished`, or ten seconds have passed.
  static void interrupt(std::thread& thread, const std::atomic<int>& calls, int wanted,
                        const std::atomic<bool>& finished) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < wanted && !finished.load() &&
           std::chrono::steady_clock::now() < deadline) {
      ::pthread_kill(thread.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  struct sigaction old_ {};
};

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The control: without the helper, the very signal the tests send does end a blocked read with
// EINTR, so the tests below inject what they claim to.
TEST(PosixIo, TheSignalInterruptsAPlainRead) {
  InterruptingSignal sig;
  Pipe p;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  ssize_t got = 0;
  int err = 0;
  std::thread reader([&] {
    char c;
    calls = 1;
    got = ::read(p.r, &c, 1);
    err = errno;
    finished = true;
  });
  InterruptingSignal::interrupt(reader, calls, 2, finished);
  ASSERT_EQ(::write(p.w, "x", 1), 1);  // for a read that the signal did not end
  reader.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, EINTR);
}

// A read blocked on an empty pipe and interrupted again and again returns the bytes that
// arrive at last, not -1.
TEST(PosixIo, RetryReadsThroughInterruptions) {
  InterruptingSignal sig;
  Pipe p;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  ssize_t got = 0;
  char buf[16] = {};
  std::thread reader([&] {
    got = posix_io::retry([&] {
      calls.fetch_add(1);
      return ::read(p.r, buf, sizeof buf);
    });
    finished = true;
  });
  InterruptingSignal::interrupt(reader, calls, 4, finished);
  ASSERT_EQ(::write(p.w, "abc", 3), 3);
  reader.join();
  EXPECT_GE(calls.load(), 4);
  ASSERT_EQ(got, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

// A transfer of a fixed length, writing and reading, goes on through interruptions and short
// counts until every byte has moved, in order.
TEST(PosixIo, TransferMovesEveryByteThroughInterruptions) {
  InterruptingSignal sig;
  {
    SCOPED_TRACE("write into a full pipe");
    const std::vector<std::uint8_t> data = pattern(std::size_t{1} << 18);  // four pipes' worth
    Pipe p;
    // Full to the brim first, so the transfer's first write blocks at once.
    const int flags = ::fcntl(p.w, F_GETFL);
    ASSERT_EQ(::fcntl(p.w, F_SETFL, flags | O_NONBLOCK), 0);
    std::vector<std::uint8_t> fill(4096, 0xEE);
    std::size_t filled = 0;
    for (ssize_t put; (put = ::write(p.w, fill.data(), fill.size())) > 0;) {
      filled += static_cast<std::size_t>(put);
    }
    ASSERT_EQ(::fcntl(p.w, F_SETFL, flags), 0);
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    bool ok = false;
    std::thread writer([&] {
      ok = posix_io::transfer(data.size(), [&](std::size_t done, std::size_t left) {
        calls.fetch_add(1);
        return ::write(p.w, data.data() + done, left);
      });
      // The end of the pipe for the reader below, also where the transfer gave up early.
      ::close(p.w);
      p.w = -1;
      finished = true;
    });
    InterruptingSignal::interrupt(writer, calls, 3, finished);
    // Drained to its end by plain reads: no signal reaches this thread.
    std::vector<std::uint8_t> back;
    std::uint8_t piece[8192];
    for (ssize_t got; (got = ::read(p.r, piece, sizeof piece)) > 0;) {
      back.insert(back.end(), piece, piece + got);
    }
    writer.join();
    EXPECT_TRUE(ok);
    ASSERT_EQ(back.size(), filled + data.size());
    EXPECT_GE(calls.load(), 3);
    EXPECT_EQ(std::count(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(filled), 0xEE),
              static_cast<std::ptrdiff_t>(filled));
    EXPECT_TRUE(
        std::equal(data.begin(), data.end(), back.begin() + static_cast<std::ptrdiff_t>(filled)));
  }
  {
    SCOPED_TRACE("read from a pipe fed in pieces");
    // Less than the pipe holds, so the pieces never wait for the reader.
    const std::vector<std::uint8_t> data = pattern(50000);
    Pipe p;
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    std::vector<std::uint8_t> back(data.size());
    bool ok = false;
    std::thread reader([&] {
      ok = posix_io::transfer(back.size(), [&](std::size_t done, std::size_t left) {
        calls.fetch_add(1);
        return ::read(p.r, back.data() + done, left);
      });
      finished = true;
    });
    InterruptingSignal::interrupt(reader, calls, 3, finished);
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      ASSERT_EQ(::write(p.w, data.data() + at, 1000), 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_GE(calls.load(), 3);
    EXPECT_EQ(back, data);
  }
}

// What ends a transfer short: the end of the file, an error. Neither is retried, and the error
// stays in errno for the caller's message.
TEST(PosixIo, TransferStopsAtTheEndAndAtAnError) {
  Pipe p;
  ASSERT_EQ(::write(p.w, "abcde", 5), 5);
  ::close(p.w);
  p.w = -1;
  char buf[8];
  int calls = 0;
  EXPECT_FALSE(posix_io::transfer(8, [&](std::size_t done, std::size_t left) {
    ++calls;
    return ::read(p.r, buf + done, left);
  }));
  EXPECT_EQ(calls, 2);  // the five bytes, then the end
  EXPECT_EQ(std::string(buf, 5), "abcde");

  errno = 0;
  EXPECT_FALSE(
      posix_io::transfer(1, [&](std::size_t, std::size_t) { return ::write(-1, "x", 1); }));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(posix_io::transfer(0, [&](std::size_t, std::size_t) -> ssize_t { std::abort(); }));
}

}  // namespace
