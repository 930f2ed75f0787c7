// The system's shared read-only open of the log, and the sources of bytes over descriptors,
// against real files, FIFOs, devices and sockets and against writers in other processes: whole
// readings through read_fax_log on the system's platform. The wait for a descriptor by a
// deadline, on a socket pair.
#include "platform_posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"
#include "faxlog.hpp"
#include "tempdir.hpp"

namespace faxreaper {
namespace {

using testsupport::TempDir;

const std::string kActive = " ... Send or Spool in progress";
const std::string kQuiet = " ... no fax activity";

// The platform of these tests: the system's own.
SystemPlatform sys;

// One reading of `path` with its messages checked; returns the count.
int reading(const std::string& path) {
  console::Capture capture;
  const int count = read_fax_log(sys, path.c_str());
  EXPECT_EQ(capture.text(), "\nRead " + path + (count > 0 ? kActive : kQuiet));
  return count;
}

// What cannot be read as a log is an open error, at once and at every reading: the path
// missing, a directory, a device (under its own name or through a symbolic link) or a socket.
// A reading that waited on one, or read /dev/zero without end, would end the test by the alarm.
TEST(SharedOpen, OpenErrors) {
  TempDir dir;
  const std::string missing = dir.file("missing.log");
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.log").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.file("null.log").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("socket.log");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  std::vector<std::string> paths = {
      missing, dir.path(), "/dev/zero", dir.file("zero.log"), dir.file("null.log"), sock_path};
  // A block device node of its own, where this system lets one be made.
  if (::mknod(dir.file("block.log").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    paths.push_back(dir.file("block.log"));
  } else {
    std::printf("(no block device node can be made here; that case is left out)\n");
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    for (int reading = 0; reading < 2; ++reading) {
      console::Capture capture;
      ::alarm(20);
      EXPECT_EQ(read_fax_log(sys, path.c_str()), kOpenError);
      ::alarm(0);
      EXPECT_EQ(capture.text(), "\nRead " + path + " ... open error");
    }
  }
  ::close(sock);
  EXPECT_FALSE(testsupport::file_exists(missing));  // never created
}

// A device is never opened as the log, however its name changes: another user who may rename
// entries in the log's directory exchanges the log with a device node without pause
// (renameat2 with RENAME_EXCHANGE) while the log is opened again and again. An open of the
// node would show as an IN_OPEN event of inotify on it (a look through O_PATH opens nothing and
// shows none; inotify merges repeated events, so the count says only whether it happened). A
// look by name, then an open by name, opened the device within 100000 openings in each of
// three runs.
TEST(SharedOpen, ADeviceExchangedWithTheLogIsNeverOpened) {
  TempDir dir;
  const std::string log = dir.file("fax.log");
  const std::string device = dir.file("device");
  testsupport::write_file(log, std::string("a,b,c,d,Idle\n"));
  // The null device's numbers under a name of the test's own: opening it acts on nothing.
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no device node can be made here";
  }
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, device.c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  while (swaps < 100) std::this_thread::yield();
  int readable = 0;
  constexpr int kOpenings = 100000;
  for (int i = 0; i < kOpenings; ++i) {
    const int fd = posix::open_shared_readonly(log.c_str());
    if (fd < 0) continue;
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ++readable;
    ::close(fd);
  }
  stop = true;
  swapper.join();
  int opened = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if ((e->mask & IN_OPEN) != 0) ++opened;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opened, 0) << "of " << kOpenings << " openings";
  EXPECT_GT(readable, 0);
  std::printf("[ info ] %d openings, %d of the log; the device opened: %s\n", kOpenings, readable,
              opened > 0 ? "yes" : "no");
}

// A writer that never stops writing into a FIFO log cannot make a reading endless: the reading
// takes what the FIFO holds when it begins.
TEST(SharedOpen, FifoWithEndlessWriterEnds) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int keep = ::open(path.c_str(), O_RDWR);  // keeps the FIFO open for the writer
  ASSERT_GE(keep, 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, should the alarm end it
    std::string lines;
    while (lines.size() < 15 * 1024) lines += "a,b,c,d,Send,x\n";
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (;;) {
      if (::write(fd, lines.data(), lines.size()) < 0) ::_exit(1);
    }
  }
  // The writer has filled the FIFO when a reader of the test's own finds data in it.
  for (int i = 0; i < 1000; ++i) {
    int pending = 0;
    if (::ioctl(keep, FIONREAD, &pending) == 0 && pending > 0) break;
    ::usleep(1000);
  }
  console::Capture capture;
  ::alarm(20);
  const int count = read_fax_log(sys, path.c_str());
  ::alarm(0);
  EXPECT_GT(count, 0);
  EXPECT_EQ(capture.text(), "\nRead " + path + " ... Send or Spool in progress");
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(keep);
}

// A regular log is read as far as it reaches at the open: what is written behind that end while
// it is read waits for the next reading, and a log cut shorter meanwhile ends where it now ends.
TEST(SharedOpen, ARegularLogIsReadNoFurtherThanItsSizeAtTheOpen) {
  const std::string lines = "a,b,c,d,Send,1\na,b,c,d,Send,2\n";
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    std::string read;
  } cases[] = {
      {"appended",
       [](const std::string& path) {
         FILE* f = std::fopen(path.c_str(), "a");
         std::fputs("a,b,c,d,Send,3\n", f);
         std::fclose(f);
       },
       lines},
      {"extended by truncate",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0); }, lines},
      {"cut shorter", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 15), 0); },
       lines.substr(0, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("fax.log");
    testsupport::write_file(path, lines);
    const std::unique_ptr<ByteSource> log = sys.open_shared_readonly(path.c_str());
    ASSERT_NE(log, nullptr);
    // Read in part before the change, the rest after it.
    std::string got(4, '\0');
    ASSERT_EQ(log->read(got.data(), got.size()), got.size());
    c.change(path);
    char buf[4096];
    while (const std::size_t n = log->read(buf, sizeof buf)) got.append(buf, n);
    EXPECT_EQ(got, c.read);
  }
}

// The log as the system's platform opened it, read by the scanner while the log grows four
// bytes (by truncate, as another writer would) for every byte read: faster than it is read,
// whatever the speed of the machine. A reading that followed the growth would never end; this
// source ends it once it has read past the log's size at the open, and says so.
class GrowingWhileRead : public ByteSource {
 public:
  GrowingWhileRead(ByteSource& log, std::string path, std::uint64_t size_at_open)
      : log_(log), path_(std::move(path)), limit_(2 * size_at_open + 4096) {}

  std::uint64_t read_total = 0;
  bool past_the_open = false;

  std::size_t read(char* buf, std::size_t size) override {
    if (read_total >= limit_) {
      past_the_open = true;
      return 0;
    }
    const std::size_t got = log_.read(buf, size);
    read_total += got;
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(::truncate(path_.c_str(), st.st_size + 4 * static_cast<off_t>(got)), 0);
    return got;
  }

 private:
  ByteSource& log_;
  std::string path_;
  std::uint64_t limit_;
};

// Every reading of a log that grows faster than it is read ends, each with the log as long as it
// was when that reading began; the next one takes what was added meanwhile. Unbounded, the first
// one would follow the log as long as it grows.
TEST(SharedOpen, ALogGrownFasterThanItIsReadEndsEveryReading) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  testsupport::write_file(path, std::string("a,b,c,d,Send,x\n"));
  ASSERT_EQ(::truncate(path.c_str(), 64 << 10), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto size_at_open = static_cast<std::uint64_t>(st.st_size);
    const std::unique_ptr<ByteSource> log = sys.open_shared_readonly(path.c_str());
    ASSERT_NE(log, nullptr);
    GrowingWhileRead growing(*log, path, size_at_open);
    EXPECT_EQ(scan_fax_log(growing), 1);
    EXPECT_FALSE(growing.past_the_open) << "the reading followed the growing log";
    EXPECT_EQ(growing.read_total, size_at_open);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 5 * size_at_open);
  }
}

// The log is only read: another writer keeps appending through its own descriptor, and every
// reading sees the file as it stands at that moment.
TEST(SharedOpen, WriterKeepsItsFile) {
  TempDir dir;
  const std::string path = dir.file("fax.log");
  FILE* writer = std::fopen(path.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  std::fputs("a,b,c,d,Sent,x\n", writer);
  std::fflush(writer);
  console::Capture capture;
  EXPECT_EQ(read_fax_log(sys, path.c_str()), 0);
  std::fputs("a,b,c,d,Send,x\n", writer);
  std::fflush(writer);
  EXPECT_EQ(read_fax_log(sys, path.c_str()), 1);
  std::fclose(writer);
  EXPECT_EQ(testsupport::read_file(path).size(), 30u);
}

TEST(SharedOpen, ALogChangedWhileItIsReadGivesOnlyPossibleCounts) {
  testsupport::TempDir dir;
  const std::string path = dir.file("fax.log");
  const std::string line = "01/02/97,10:11,555-1234,Fax,Sending,3\n";
  constexpr int kMaxLines = 20000;
  testsupport::write_file(path, line);

  // The fax program's part, in a process of its own: appends, truncates and replaces the log
  // for a while, never letting it hold more than kMaxLines lines.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::string block;
    for (int i = 0; i < 100; ++i) block += line;
    int lines = 1;
    unsigned round = 0;
    while (std::chrono::steady_clock::now() < end) {
      ++round;
      if (round % 7 == 0) {
        // Replaced: a new file renamed over the old one.
        const std::string fresh = path + ".new";
        std::FILE* f = std::fopen(fresh.c_str(), "wb");
        if (f == nullptr) ::_exit(1);
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        if (std::rename(fresh.c_str(), path.c_str()) != 0) ::_exit(1);
        lines = 1;
      } else if (round % 5 == 0 || lines + 100 > kMaxLines) {
        if (::truncate(path.c_str(), 0) != 0) ::_exit(1);
        lines = 0;
      } else {
        // Appended in small writes, as a program that logs line by line does: a reader may
        // meet a line that is only partly written.
        std::FILE* f = std::fopen(path.c_str(), "ab");
        if (f == nullptr) ::_exit(1);
        std::setvbuf(f, nullptr, _IONBF, 0);
        for (std::size_t at = 0; at < block.size(); at += 17) {
          std::fwrite(block.data() + at, 1, std::min<std::size_t>(17, block.size() - at), f);
        }
        std::fclose(f);
        lines += 100;
      }
    }
    ::_exit(0);
  }

  int readings = 0;
  int max_seen = 0;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(writer, &status, WNOHANG);
    if (done == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
    const int count = reading(path);
    ASSERT_GE(count, 0) << "the log was always there to open";
    ASSERT_LE(count, kMaxLines);
    max_seen = std::max(max_seen, count);
    ++readings;
  }
  EXPECT_GT(readings, 10);
  EXPECT_GT(max_seen, 1) << "no reading met the log while it grew";
  // Once the writer has stopped, a reading sees exactly what is there.
  const auto bytes = testsupport::read_file(path);
  EXPECT_EQ(reading(path), static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')));
}

// A FIFO under the log's name must not stop the watchdog, whatever holds it: with no writer it
// reads as empty; a writer that holds it open and falls silent, in this process or another, has
// what it wrote read, and its silence ends the data.
TEST(SharedOpen, AFifoWithoutAWritingWriterDoesNotStall) {
  enum class Writer { None, ThisProcess, OtherProcess };
  const struct {
    const char* what;
    Writer writer;
    int lines;
  } cases[] = {
      {"no writer", Writer::None, 0},
      {"a writer in this process, one line written", Writer::ThisProcess, 1},
      {"a writer in another process, nothing written", Writer::OtherProcess, 0},
      {"a writer in another process, three lines written", Writer::OtherProcess, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("fax.log");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int keep = -1;
    pid_t writer = -1;
    int ready[2] = {-1, -1};
    if (c.writer == Writer::ThisProcess) {
      keep = ::open(path.c_str(), O_RDWR);  // a writer that never blocks on its open
      ASSERT_GE(keep, 0);
      for (int i = 0; i < c.lines; ++i) ASSERT_EQ(::write(keep, "a,b,c,d,Send,x\n", 15), 15);
    } else if (c.writer == Writer::OtherProcess) {
      // A reader of our own keeps the FIFO open, so the writer's open and writes never wait.
      keep = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(keep, 0);
      ASSERT_EQ(::pipe(ready), 0);
      writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        for (int i = 0; i < c.lines; ++i) {
          if (::write(fd, "a,b,c,d,Send,x\n", 15) != 15) ::_exit(1);
        }
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
      char byte;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::alarm(20);  // a reading that waited for the writer would end the test here
    EXPECT_EQ(reading(path), c.lines);
    ::alarm(0);
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
      ::close(ready[0]);
      ::close(ready[1]);
    }
    if (keep >= 0) ::close(keep);
  }
}

// A descriptor that cannot be read gives no data rather than a failure.
TEST(SourceOf, AReadErrorEndsTheData) {
  TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::unique_ptr<ByteSource> source = posix::source_of(fd);
  char buf[16];
  EXPECT_EQ(source->read(buf, sizeof buf), 0u);
}

// ready_by on one end of a socket pair: at once when the socket is ready (data waiting, or the
// other end gone), and otherwise false, never before the deadline, however far past a whole
// millisecond it lies. The time lost past it stays small.
struct ReadyCase {
  const char* name;
  bool data_waiting;
  bool peer_closed;
  double ms_ahead;  // where the deadline lies; negative: already past
  bool ready;
};

const ReadyCase kReadyCases[] = {
    {"data waiting", true, false, 5000, true},
    {"data waiting, deadline past", true, false, -5, true},
    {"other end gone", false, true, 5000, true},
    {"nothing, deadline past", false, false, -5, false},
    {"nothing, deadline a fraction of a millisecond ahead", false, false, 0.3, false},
    {"nothing, deadline past a whole millisecond", false, false, 20.7, false},
    {"nothing, deadline on a whole millisecond", false, false, 40, false},
};

TEST(ReadyBy, IsTrueWhenReadyAndNeverFalseBeforeTheDeadline) {
  using Clock = std::chrono::steady_clock;
  for (const ReadyCase& c : kReadyCases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    if (c.data_waiting) {
      ASSERT_EQ(::write(ends[1], "x", 1), 1);
    }
    if (c.peer_closed) ::close(ends[1]);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double, std::milli>(c.ms_ahead));
    EXPECT_EQ(posix::ready_by(ends[0], POLLIN, deadline), c.ready);
    const Clock::time_point end = Clock::now();
    if (c.ready) {
      EXPECT_LT(end - start, std::chrono::milliseconds(1000));
    } else {
      EXPECT_GE(end, deadline);
      EXPECT_LT(end - std::max(start, deadline), std::chrono::milliseconds(1000));
    }
    ::close(ends[0]);
    if (!c.peer_closed) ::close(ends[1]);
  }
}

}  // namespace
}  // namespace faxreaper
