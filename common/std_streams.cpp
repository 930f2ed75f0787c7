#include "std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace std_streams {

namespace {

bool closed_at_start[3] = {false, false, false};

}  // namespace

void open_closed_on_dev_null() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed_at_start[fd] = true;
    // The lower descriptors are open by now, so open() gives `fd` itself.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

bool was_closed(int fd) { return fd >= 0 && fd <= 2 && closed_at_start[fd]; }

}  // namespace std_streams
