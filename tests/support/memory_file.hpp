// A file in memory (memfd_create) for unit tests and fuzz targets: a converter reads a source
// from it and writes into it through the program's own input and output code, with no disk
// behind it, and the test reads back what it holds.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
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
  // Makes the file hold the `size` bytes at `data` (none where `data` is null), and nothing else.
  void assign(const std::uint8_t* data, std::size_t size) {
    clear();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) std::abort();
      done += static_cast<std::size_t>(put);
    }
  }
  // A descriptor of its own onto the file, for InputFile::adopt.
  int reader() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) std::abort();
    return fd;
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

// A memory file holding `bytes`, as a descriptor for InputFile::adopt: the source of a run that
// reads through the program's own input code.
inline int memory_source(const std::vector<std::uint8_t>& bytes) {
  MemoryFile file;
  file.assign(bytes.data(), bytes.size());
  return file.reader();
}

}  // namespace testsupport
