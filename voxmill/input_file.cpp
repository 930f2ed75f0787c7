#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "posix_file.hpp"
#include "std_streams.hpp"

namespace voxmill {

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& path) {
  close();
  path_ = path;
  // A FIFO without a writer must not hold the open up.
  fd_ = posix_file::open_readonly(path.c_str(), O_CLOEXEC);
  return fd_ >= 0;
}

namespace {

// Writes all `n` bytes at `p` to `fd`; false when a write fails.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

InputFile::Spool InputFile::open_standard_input() {
  close();
  // The name "-", assigned by character: GCC 12 wrongly warns (-Wrestrict) of the literal here.
  path_.assign(1, '-');
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlock]);
  // A standard input that was closed is a failed read, not an empty input.
  if (std_streams::was_closed(STDIN_FILENO)) return Spool::kFailed;
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  // A file without a name from the start: whatever ends the run, nothing is left behind.
  const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Spool::kNoTempFile;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, block.get(), kBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0 || !write_all(fd, block.get(), static_cast<std::size_t>(got))) {
      ::close(fd);
      return Spool::kFailed;
    }
  }
  fd_ = fd;
  return Spool::kDone;
}

void InputFile::open_memory(const std::uint8_t* data, std::size_t size, std::string name) {
  close();
  path_ = std::move(name);
  // A block of no bytes may come without an address.
  static constexpr std::uint8_t kNothing = 0;
  memory_ = data != nullptr ? data : &kNothing;
  memory_size_ = data != nullptr ? size : 0;
}

bool InputFile::is_regular() const {
  if (memory_ != nullptr) return true;
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t InputFile::length() const {
  if (memory_ != nullptr) return memory_size_;
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool InputFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  if (memory_ != nullptr) {
    if (offset > memory_size_ || memory_size_ - offset < n) return false;
    if (n > 0) std::memcpy(dst, memory_ + offset, n);
    return true;
  }
  if (fd_ < 0) return false;
  while (n > 0) {
    const ssize_t got = pread_(fd_, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool InputFile::identity(dev_t& dev, ino_t& ino) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  memory_ = nullptr;
  memory_size_ = 0;
}

}  // namespace voxmill
