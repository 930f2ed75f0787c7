// The byte source and the checked output of voxmill. A source is a file, a copy of standard
// input or a block of memory read through the same calls, so the converter runs the same code on
// all of them. The converter never reports success for a file that was not written completely:
// every write, seek and the close are checked.
//
// An output that is (or will be) a regular file is written to a temporary file beside it and
// renamed over the destination only once it is complete, so a failure, a resource limit or one
// of the signals SIGHUP, SIGINT, SIGPIPE and SIGTERM leaves the destination as it was (and with
// it a source of the same name, link or hard link). Only where no temporary file can be made (a
// directory without write permission), or for a destination that is not a regular file (a
// device, a FIFO), is the output written in place. Standard output is written as it stands.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // What open_standard_input achieved.
  enum class Spool { kDone, kNoTempFile, kFailed };
  // Copies standard input to its end into an unnamed temporary file (O_TMPFILE in $TMPDIR, or
  // /tmp where that is unset or empty) and opens that, named "-": a pipe is then read as a
  // regular file of the length it had, with no more memory than a file of its own. kNoTempFile
  // when no such file can be made, kFailed when standard input cannot be read or the copy cannot
  // be written (a full disk); nothing is open then, and nothing is left behind either way.
  Spool open_standard_input();
  // Reads the `size` bytes at `data` instead of a file, as an open regular file of that length
  // named `name` in messages. The bytes must outlive the reading.
  void open_memory(const std::uint8_t* data, std::size_t size, std::string name);
  bool is_open() const { return fd_ >= 0 || memory_ != nullptr; }
  // The name given to open(), as typed (for messages).
  const std::string& path() const { return path_; }

  // True for a regular file. Only regular files have a length that can be trusted.
  bool is_regular() const;
  // The file system's length of the open file, in bytes.
  std::uint64_t length() const;

  // Reads exactly `n` bytes from the current position. Returns false when a read fails or the
  // file ends first (it may have shrunk since its length was taken).
  bool read_exact(std::uint8_t* dst, std::size_t n);
  // Reads exactly `n` bytes from `offset`, leaving the current position alone. False as above.
  bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n);

  // The identity of the open file (false for a memory source or a closed file).
  bool identity(dev_t& dev, ino_t& ino) const;

  void close();

 private:
  int fd_ = -1;
  std::string path_;
  const std::uint8_t* memory_ = nullptr;
  std::size_t memory_size_ = 0;
  std::size_t memory_pos_ = 0;
};

class OutputFile {
 public:
  OutputFile() = default;
  // An output that lands in `*memory` instead of a file: create() empties it and every later
  // call works as on a file (failures injected by file_io_testing included), without a name.
  explicit OutputFile(std::vector<std::uint8_t>* memory) : memory_(memory) {}
  // Removes the temporary file unless close() succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens the output `path` for binary writing, refusing what fopen(path, "wb") refuses: an
  // existing file that this process may not write, a directory, a missing directory. Returns
  // false (errno set) then, and also when no temporary file can be made for a reason other
  // than permissions (a full disk, for one), so that nothing is emptied that might then not be
  // written. Where `path` is a symbolic link, the file it names (at the end of the chain) is
  // the destination, except that a link in a sticky directory that everybody may write to is
  // followed only when it belongs to this user or to the directory's owner: any other link in
  // the chain refuses the output (false, EACCES), whatever it points to. Nothing at `path`
  // changes before close().
  //
  // A destination that is the file `source` is reading is never opened in place (that would
  // empty the source before it is read): create() then fails with EBUSY and nothing changes.
  bool create(const std::string& path, const InputFile* source = nullptr);

  // Writes to standard output instead: nothing is created, replaced or removed, the first
  // failed write sticks as with a file, and close() only flushes (the descriptor stays open).
  // Nothing can be written at an offset (patch_u32le fails): a pipe cannot seek. A reader that
  // goes away early ends the program with SIGPIPE, as it would any writer to a pipe.
  void open_standard_output();
  // False for standard output: the length fields must be right when first written.
  bool seekable() const { return !stream_; }

  // Buffered writes. Each returns false once any write has failed; the first failure sticks.
  bool write(const void* data, std::size_t n);
  bool put(std::uint8_t byte) { return write(&byte, 1); }

  // The position after everything written so far.
  std::uint64_t position() const { return position_; }

  // Writes a 32-bit little-endian value at `offset` from the start of the file, then returns to
  // the end. False on failure.
  bool patch_u32le(std::uint64_t offset, std::uint32_t value);

  // Flushes and closes, then puts the output in the destination's place: a replaced file's
  // permission bits (and, for root, its owner and group) go to the new file, which is then
  // renamed over it. False when anything written, seeked, the close or the rename failed; the
  // caller then reports and calls discard().
  bool close();

  // Closes without checking and removes the incomplete output: the temporary file; or, for an
  // output written in place, the file when this run created or emptied it and it is a regular
  // file (through a symbolic link, the file it names; the link stays).
  void discard();

  bool failed() const { return failed_; }

  // The temporary file being written (its full name), or empty when the output goes in place.
  const std::string& temp_path() const { return temp_path_; }

 private:
  bool flush();
  bool create_in_place(const std::string& path, const InputFile* source);
  void keep_old_attributes();

  int fd_ = -1;
  // Output through a temporary file: the directory it and the destination lie in, their names
  // there, and the attributes of the file it replaces.
  int dir_fd_ = -1;
  std::string temp_name_;
  std::string temp_path_;
  std::string target_name_;
  bool replaces_ = false;
  bool guarded_ = false;  // the signal handler removes the temporary file
  mode_t old_mode_ = 0;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  // Output in place: the name opened and the identity of the file written, so that nothing
  // else is ever removed in its place.
  std::string path_;
  bool removable_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<std::uint8_t>* memory_ = nullptr;
  bool memory_open_ = false;
  bool stream_ = false;  // standard output
  bool failed_ = false;
  bool done_ = false;
  std::uint64_t position_ = 0;
  std::size_t used_ = 0;
  static constexpr std::size_t kBufferSize = 1 << 16;
  std::uint8_t buffer_[kBufferSize];
};

// The prefix of the temporary files: ".voxmill-NAME.XXXXXX" beside the destination NAME, six
// random letters and digits at the end. A run killed by a signal it cannot catch (SIGKILL)
// leaves such a file behind.
inline constexpr const char* kTempPrefix = ".voxmill-";

// For tests: a full disk at an exact point of the output, where a file-size limit cannot reach
// (rewriting the length fields inside a file that is already long enough), and a source that
// ends early at an exact point.
namespace file_io_testing {
// Makes the `k`-th output operation from now on fail (1: the next one); 0 switches this off.
// Counted are the system calls of OutputFile: each write of a block, each length-field write,
// each close and the rename that puts a complete output in place.
void fail_output_operation(unsigned k);
// Makes the source end at the `k`-th read from now on (1: the next one), as a file cut short
// while it is read would; 0 switches this off. Counted are the calls of read_exact and read_at.
void end_input_at_read(unsigned k);
}  // namespace file_io_testing

}  // namespace voxmill
