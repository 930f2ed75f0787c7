// The platform services for POSIX systems: waits, the existence test, the shared read-only open
// and the sources of bytes over descriptors. The listing, the listing command and the kill are in
// platform_process.cpp, the windows and SystemPlatform's lifetime in platform_x11.cpp.
#include "platform_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "posix_file.hpp"
#include "posix_io.hpp"
#include "proc_stat.hpp"

namespace faxreaper {

bool SystemPlatform::proc_mounted() { return proc_stat::mounted(); }

void SystemPlatform::DosSleep(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool SystemPlatform::DosQueryPathInfo(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

namespace {

bool is_readable_log(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode); }

// What a FIFO holds at this moment, as a file of its own: a writer that never stops writing
// must not keep one reading going for ever. `fifo` is closed; returns the copy, or -1.
int take_fifo_contents(int fifo) {
  int pending = 0;
  if (::ioctl(fifo, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
  const int copy = ::memfd_create("fax log", MFD_CLOEXEC);
  std::size_t left = static_cast<std::size_t>(pending);
  char buf[4096];
  while (copy >= 0 && left > 0) {
    const ssize_t got =
        posix_io::retry([&] { return ::read(fifo, buf, left < sizeof buf ? left : sizeof buf); });
    if (got <= 0) break;
    // A copy that cannot be written whole ends where it ends, as a read error would.
    if (!posix_io::write_all(copy, buf, static_cast<std::size_t>(got))) break;
    left -= static_cast<std::size_t>(got);
  }
  ::close(fifo);
  if (copy >= 0 && ::lseek(copy, 0, SEEK_SET) != 0) {
    ::close(copy);
    return -1;
  }
  return copy;
}

// Opens the file that the O_PATH descriptor `found` stands for, for reading, through the
// descriptor's own name in /proc: the same file, with no lookup of its name again. A plain
// read-only open takes no lock and denies the writer nothing on this system; it never creates
// the file, and does not wait for a FIFO's writer. Returns a descriptor, or -1.
int reopen_readonly(int found) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", found);
  return posix_file::open_readonly(name, O_NOCTTY | O_CLOEXEC);
}

}  // namespace

namespace posix {

int open_shared_readonly(const char* path) {
  // Only a regular file or a FIFO can be read as a log. A directory fails as it would on OS/2;
  // a device or a socket is refused without ever being opened, since opening a device can act
  // on it (a terminal, a serial port, a tape, a watchdog) and reading one (/dev/zero) need
  // never end. The name is looked up once, into a descriptor that opens nothing (O_PATH), and
  // what it found is judged by that descriptor: whoever may rename entries in the log's
  // directory can put a device under the name at any moment, and a second lookup would open it.
  const int found = ::open(path, O_PATH | O_CLOEXEC);
  if (found < 0) return -1;
  struct stat st {};
  if (::fstat(found, &st) != 0 || !is_readable_log(st)) {
    ::close(found);
    return -1;
  }
  const int fd = reopen_readonly(found);
  ::close(found);
  if (fd < 0) return -1;
  // A FIFO is read as far as it holds data now, without waiting: a writer holding it open
  // without writing cannot stall the reading, and one that writes without end cannot prolong it.
  if (S_ISFIFO(st.st_mode)) return take_fifo_contents(fd);
  return fd;
}

bool ready_by(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    const auto left =
        std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && left <= 0) return false;
  }
}

std::size_t read_some(int fd, char* buf, std::size_t size) {
  const ssize_t got = posix_io::retry([&] { return ::read(fd, buf, size); });
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

namespace {

class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t limit) : fd_(fd), left_(limit) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* buf, std::size_t size) override {
    if (left_ < size) size = left_;
    if (size == 0) return 0;
    const std::size_t got = posix::read_some(fd_, buf, size);
    left_ -= got;
    return got;
  }

 private:
  int fd_;
  std::uint64_t left_;
};

}  // namespace

std::unique_ptr<ByteSource> source_of(int fd) { return source_of(fd, UINT64_MAX); }

std::unique_ptr<ByteSource> source_of(int fd, std::uint64_t limit) {
  return std::make_unique<FileSource>(fd, limit);
}

}  // namespace posix

std::unique_ptr<ByteSource> SystemPlatform::open_shared_readonly(const char* path) {
  const int fd = posix::open_shared_readonly(path);
  if (fd < 0) return nullptr;
  // One reading takes the log as long as it is at the open. A writer that makes it grow faster
  // than it is read (or a file extended by truncate without end) would otherwise keep the
  // reading going for ever; what is added meanwhile is read by the next reading. A FIFO's copy
  // is a file of fixed size already.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  return posix::source_of(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace faxreaper
