#include "voxmill/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/bytes.hpp"

namespace voxmill {

namespace {

unsigned fail_countdown = 0;

// True when the test hook says this operation is the one that fails.
bool injected_failure() {
  if (fail_countdown == 0) return false;
  if (--fail_countdown != 0) return false;
  errno = ENOSPC;
  return true;
}

ssize_t checked_write(int fd, const void* p, std::size_t n) {
  if (injected_failure()) return -1;
  return ::write(fd, p, n);
}

}  // namespace

namespace file_io_testing {
void fail_output_operation(unsigned k) { fail_countdown = k; }
}  // namespace file_io_testing

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& path) {
  close();
  path_ = path;
  // O_NONBLOCK keeps open() from waiting for the writer of a FIFO; it is cleared again so that
  // reads of an ordinary file behave as usual.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool InputFile::is_regular() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t InputFile::length() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool InputFile::read_exact(std::uint8_t* dst, std::size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OutputFile::~OutputFile() {
  if (!done_) discard();
}

bool OutputFile::create(const std::string& path) {
  discard();
  // The name is copied before the file exists: should the copy run out of memory, there is no
  // file yet that could be left behind unnoticed.
  std::string name = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  struct stat st {};
  removable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  path_ = std::move(name);
  failed_ = false;
  done_ = false;
  position_ = 0;
  used_ = 0;
  return true;
}

bool OutputFile::flush() {
  std::size_t off = 0;
  while (!failed_ && off < used_) {
    const ssize_t put = checked_write(fd_, buffer_ + off, used_ - off);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      failed_ = true;
      break;
    }
    off += static_cast<std::size_t>(put);
  }
  used_ = 0;
  return !failed_;
}

bool OutputFile::write(const void* data, std::size_t n) {
  if (fd_ < 0 || failed_) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  position_ += n;
  while (n > 0) {
    if (used_ == 0 && n >= kBufferSize) {
      // Large blocks go straight to the file.
      used_ = 0;
      while (n > 0) {
        const ssize_t put = checked_write(fd_, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          failed_ = true;
          return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
      }
      return true;
    }
    const std::size_t take = n < kBufferSize - used_ ? n : kBufferSize - used_;
    std::memcpy(buffer_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ == kBufferSize && !flush()) return false;
  }
  return true;
}

bool OutputFile::patch_u32le(std::uint64_t offset, std::uint32_t value) {
  if (fd_ < 0 || failed_ || !flush()) return false;
  std::uint8_t field[4];
  bytes::put_u32le(field, value);
  if (injected_failure() ||
      ::pwrite(fd_, field, sizeof field, static_cast<off_t>(offset)) != sizeof field) {
    failed_ = true;
    return false;
  }
  return true;
}

bool OutputFile::close() {
  if (fd_ < 0) return false;
  flush();
  const bool injected = injected_failure();
  if (::close(fd_) != 0 || injected) failed_ = true;
  fd_ = -1;
  done_ = !failed_;
  return done_;
}

namespace {

bool names_file(const char* name, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (removable_ && !done_ && !path_.empty()) {
    if (names_file(path_.c_str(), dev_, ino_)) {
      ::unlink(path_.c_str());
    } else {
      // The name is a link: remove the file that was emptied and half written through it.
      char real[PATH_MAX];
      if (::realpath(path_.c_str(), real) != nullptr && names_file(real, dev_, ino_)) {
        ::unlink(real);
      }
    }
  }
  removable_ = false;
  path_.clear();
  done_ = true;
}

}  // namespace voxmill
