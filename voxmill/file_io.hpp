// Whole-file input and checked output for voxmill. The converter reads each source completely
// before it creates the destination, and it never reports success for a file that was not
// written completely: every write, seek and the close are checked, and an incomplete output is
// removed (only a regular file that this run created or truncated; never a device).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace voxmill {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` for binary reading. A FIFO or device is opened without waiting for a writer.
  // Returns false (errno set) when the file cannot be opened.
  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // The name given to open(), as typed (for messages).
  const std::string& path() const { return path_; }

  // True for a regular file. Only regular files have a length that can be trusted.
  bool is_regular() const;
  // The file system's length of the open file, in bytes.
  std::uint64_t length() const;

  // Reads exactly `n` bytes from the current position. Returns false when a read fails or the
  // file ends first (it may have shrunk since its length was taken).
  bool read_exact(std::uint8_t* dst, std::size_t n);

  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

class OutputFile {
 public:
  OutputFile() = default;
  // Removes the file unless close() succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates `path` for binary writing or empties an existing file ("wb"). Returns false (errno
  // set) when it cannot be opened.
  bool create(const std::string& path);

  // Buffered writes. Each returns false once any write has failed; the first failure sticks.
  bool write(const void* data, std::size_t n);
  bool put(std::uint8_t byte) { return write(&byte, 1); }

  // The position after everything written so far.
  std::uint64_t position() const { return position_; }

  // Writes a 32-bit little-endian value at `offset` from the start of the file, then returns to
  // the end. False on failure.
  bool patch_u32le(std::uint64_t offset, std::uint32_t value);

  // Flushes and closes. False when anything written, seeked or the close itself failed; the
  // caller then reports and calls discard().
  bool close();

  // Closes without checking and removes the file when this run created or truncated it and it
  // is a regular file. Where the name is a symbolic link, the file written through it is the
  // incomplete output and is removed; the link stays.
  void discard();

  bool failed() const { return failed_; }

 private:
  bool flush();

  int fd_ = -1;
  std::string path_;
  bool removable_ = false;
  // The identity of the file written, so that nothing else is ever removed in its place.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool failed_ = false;
  bool done_ = false;
  std::uint64_t position_ = 0;
  std::size_t used_ = 0;
  static constexpr std::size_t kBufferSize = 1 << 16;
  std::uint8_t buffer_[kBufferSize];
};

// For tests: a full disk at an exact point of the output, where a file-size limit cannot reach
// (rewriting the length fields inside a file that is already long enough).
namespace file_io_testing {
// Makes the `k`-th output operation from now on fail (1: the next one); 0 switches this off.
// Counted are the system calls of OutputFile: each write of a block, each length-field write
// and each close.
void fail_output_operation(unsigned k);
}  // namespace file_io_testing

}  // namespace voxmill
