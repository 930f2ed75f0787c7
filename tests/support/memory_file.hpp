// A file in memory (memfd_create) for unit tests and fuzz targets: a converter writes into it
// through the program's own output code, with no disk behind it, and the test reads back what it
// holds.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testsupport {

class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("voxmill-output", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  // Empties the file, for the next run.
  void clear() {
    if (::ftruncate(fd_, 0) != 0) std::abort();
  }

  // Everything the file holds.
  std::vector<std::uint8_t> bytes() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) std::abort();
    std::vector<std::uint8_t> b(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t got = ::pread(fd_, b.data() + done, b.size() - done, static_cast<off_t>(done));
      if (got <= 0) std::abort();
      done += static_cast<std::size_t>(got);
    }
    return b;
  }

 private:
  int fd_;
};

}  // namespace testsupport
