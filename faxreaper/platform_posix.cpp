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
#include <ctime>

#include "posix_file.hpp"
#include "posix_io.hpp"

namespace faxreaper {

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

}  // namespace

namespace posix {

int open_shared_readonly(const char* path) {
  // Only a regular file or a FIFO can be read as a log. A directory fails as it would on OS/2;
  // a device or a socket is refused before it is opened, since opening a device can act on it
  // and reading one (/dev/zero) need never end.
  struct stat st {};
  if (::stat(path, &st) != 0 || !is_readable_log(st)) return -1;
  // A plain read-only open takes no lock and denies the writer nothing on this system. It never
  // creates the file, and does not wait for a FIFO's writer.
  const int fd = posix_file::open_readonly(path, O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The name may have been given to something else between the look and the open.
  if (::fstat(fd, &st) != 0 || !is_readable_log(st)) {
    ::close(fd);
    return -1;
  }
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
