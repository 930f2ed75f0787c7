#include "posix_file.hpp"

#include <fcntl.h>
#include <sys/types.h>

// Every file offset is 64 bits wide, also on a 32-bit system (the build's _FILE_OFFSET_BITS):
// sizes, seeks and positioned writes reach past 2 GiB everywhere.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: build with _FILE_OFFSET_BITS=64");

namespace posix_file {

int open_readonly(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | flags);
  if (fd < 0) return -1;
  const int now = ::fcntl(fd, F_GETFL);
  if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

}  // namespace posix_file
