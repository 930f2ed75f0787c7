// The byte source of voxmill: a file, a copy of standard input or a descriptor handed over (a
// memory file of a test or a fuzzer), each read by offset through its descriptor, so that the
// converter runs the same code on all of them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace voxmill {

class InputFile {
 public:
  // The system call that reads a file at an offset; a test gives one that ends the file early at
  // an exact point, as a file cut short while it is read.
  using ReadAt = ssize_t (*)(int fd, void* data, std::size_t n, off_t offset);

  InputFile() = default;
  explicit InputFile(ReadAt pread) : pread_(pread) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` for binary reading. A FIFO or device is opened without waiting for a writer.
  // Returns false (errno set) when the file cannot be opened.
  bool open(const std::string& path);
  // What open_standard_input achieved.
  enum class Spool { kDone, kNoTempFile, kFailed };
  // Copies standard input to its end into an unnamed temporary file (O_TMPFILE in $TMPDIR, or
  // /tmp where that is unset or empty) and opens that, named "-": a pipe is then read as a
  // regular file of the length it had, with no more memory than a file of its own. kNoTempFile
  // when no such file can be made, kFailed when standard input cannot be read or the copy cannot
  // be written (a full disk); nothing is open then, and nothing is left behind either way.
  Spool open_standard_input();
  // Reads the open descriptor `fd`, which it owns from now on, as the file named `name` in
  // messages: a memory file (memfd_create) that a test or a fuzzer filled with a source, so that
  // they run the program's own reading.
  void adopt(int fd, std::string name);
  bool is_open() const { return fd_ >= 0; }
  // The name given to open(), as typed (for messages).
  const std::string& path() const { return path_; }

  // True for a regular file. Only regular files have a length that can be trusted.
  bool is_regular() const;
  // The file system's length of the open file, in bytes.
  std::uint64_t length() const;

  // The offset of the first byte at or after `offset` that the file holds as data: the bytes
  // before it lie in a hole and read as zeros. `offset` itself where the file system does not
  // tell (or `offset` is data), the file's length where nothing but a hole follows.
  std::uint64_t next_data(std::uint64_t offset) const;

  // Reads exactly `n` bytes from `offset`. Returns false when a read fails or the file ends
  // first (it may have shrunk since its length was taken).
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n);

  // The identity of the open file (false for a closed file).
  bool identity(dev_t& dev, ino_t& ino) const;

  void close();

 private:
  int fd_ = -1;
  ReadAt pread_ = ::pread;
  std::string path_;
};

// Opens the source `path` into `fp`, "-" being standard input (spooled, open_standard_input).
// Prints nothing; returns kStatusOk, kStatusCantOpen (no such file, no permission, no temporary
// file for standard input) or kStatusFailed (standard input cannot be read or copied), each
// caller wording the failure in its own form.
int open_source(const std::string& path, InputFile& fp);

}  // namespace voxmill
