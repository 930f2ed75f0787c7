#include "std_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child with the given descriptors closed: afterwards each of 0, 1 and 2 is open, the
// closed ones on /dev/null for reading (0) or writing (1, 2), and a new file takes descriptor 3.
// The child's exit status is the number of the first check that failed.
int run_with_closed(bool close0, bool close1, bool close2) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int keep = ::open("/dev/null", O_RDONLY);  // a reference to the device
    struct stat null_st {};
    if (keep < 3 || ::fstat(keep, &null_st) != 0) ::_exit(10);
    if (close0) ::close(0);
    if (close1) ::close(1);
    if (close2) ::close(2);
    std_streams::open_closed_on_dev_null();
    const bool closed[3] = {close0, close1, close2};
    for (int fd = 0; fd <= 2; ++fd) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0) ::_exit(11 + fd);
      if (!closed[fd]) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) {
        ::_exit(21 + fd);
      }
      if ((flags & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY)) ::_exit(31 + fd);
    }
    ::close(keep);
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next == keep ? 0 : 40);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(StdStreams, ClosedDescriptorsAreOpenedOnDevNull) {
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(run_with_closed(mask & 1, mask & 2, mask & 4), 0);
  }
}

}  // namespace
