// The platform services for POSIX systems: waits, the existence test, the shared read-only open
// and deletion. Running the listing command and the kill are in platform_process.cpp, the
// windows in platform_x11.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "faxreaper/platform.hpp"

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

int SystemPlatform::open_shared_readonly(const char* path) {
  // A plain read-only open takes no lock and denies the writer nothing on this system. It never
  // creates the file. O_NONBLOCK keeps a FIFO from stalling the watchdog in the open.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory cannot be read as a log: the open fails as it would on OS/2.
    ::close(fd);
    return -1;
  }
  // A FIFO stays non-blocking, so that a writer holding it open without writing cannot stall
  // the reading either: its silence reads as the end of the data.
  if (!S_ISFIFO(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

void SystemPlatform::DosDelete(const char* path) { ::unlink(path); }

namespace {
SystemPlatform& system_platform() {
  static SystemPlatform instance;
  return instance;
}
Platform* current = nullptr;
}  // namespace

Platform& platform() { return current != nullptr ? *current : system_platform(); }

void set_platform(Platform* p) { current = p; }

}  // namespace faxreaper
