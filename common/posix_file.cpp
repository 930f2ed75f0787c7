/*
 * Opens without blocking, then restores blocking mode; if the flags cannot be read, the descriptor
 * stays non-blocking.
 */
#include "posix_file.hpp"

#include <fcntl.h>

namespace posix_file {

int open_readonly(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | flags);
  if (fd < 0) return -1;
  const int now = ::fcntl(fd, F_GETFL);
  if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

}  // namespace posix_file
