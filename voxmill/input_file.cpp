// The one read path of voxmill's sources: a file, standard input spooled to an unnamed file, or a
// descriptor handed over, all read by offset from the descriptor.
#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "names.hpp"
#include "posix_file.hpp"
#include "posix_io.hpp"
#include "status.hpp"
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
    const ssize_t got = posix_io::retry([&] { return ::read(STDIN_FILENO, block.get(), kBlock); });
    if (got == 0) break;
    if (got < 0 || !posix_io::write_all(fd, block.get(), static_cast<std::size_t>(got))) {
      ::close(fd);
      return Spool::kFailed;
    }
  }
  fd_ = fd;
  return Spool::kDone;
}

void InputFile::adopt(int fd, std::string name) {
  close();
  fd_ = fd;
  path_ = std::move(name);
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

std::uint64_t InputFile::next_data(std::uint64_t offset) const {
  if (fd_ < 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return offset;
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (at >= 0)
    return static_cast<std::uint64_t>(at) > offset ? static_cast<std::uint64_t>(at) : offset;
  // ENXIO: no data at or after the offset (or the offset lies past the end).
  if (errno == ENXIO) {
    const std::uint64_t end = length();
    return end > offset ? end : offset;
  }
  return offset;
}

bool InputFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  if (fd_ < 0) return false;
  return posix_io::transfer(n, [&](std::size_t done, std::size_t left) {
    return pread_(fd_, dst + done, left, static_cast<off_t>(offset + done));
  });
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
}

int open_source(const std::string& path, InputFile& fp) {
  if (!is_standard_stream(path)) return fp.open(path) ? kStatusOk : kStatusCantOpen;
  switch (fp.open_standard_input()) {
    case InputFile::Spool::kDone:
      return kStatusOk;
    case InputFile::Spool::kNoTempFile:
      return kStatusCantOpen;
    case InputFile::Spool::kFailed:
      break;
  }
  return kStatusFailed;
}

}  // namespace voxmill
