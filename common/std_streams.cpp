#include "std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace std_streams {

void open_closed_on_dev_null() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() gives `fd` itself.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

}  // namespace std_streams
