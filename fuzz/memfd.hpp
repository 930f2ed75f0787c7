// A file in memory for the fuzz targets: the parsers that read through a file descriptor get
// one that no disk stands behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzing {

// One anonymous memory file, reused for every input: creating a new one per input would cost
// more than the parsing.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~MemoryFile() { ::close(fd_); }

  // Makes the file hold exactly `size` bytes at `data`.
  void set(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) std::abort();
      done += static_cast<std::size_t>(put);
    }
  }

  // A new descriptor of the file, positioned at its start, for the caller to close.
  int open() const {
    if (::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    const int fd = ::dup(fd_);
    if (fd < 0) std::abort();
    return fd;
  }

 private:
  int fd_;
};

}  // namespace fuzzing
