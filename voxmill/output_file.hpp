// The checked output of voxmill, which never reports success for a file that was not written
// completely: every write, seek and the close are checked.
//
// An output that is (or will be) a regular file is written to a temporary file beside it and
// renamed over the destination only once it is complete, so a failure, a resource limit or one
// of the cleanup signals leaves the destination as it was (and with it a source of the same
// name, link or hard link). Only where no temporary file can be made (a directory without write
// permission), or for a destination that is not a regular file (a device, a FIFO), is the
// output written in place. Standard output is written as it stands.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace voxmill {

class Destination;
class InputFile;

// The system calls that carry an output once it is open: the writes of its blocks, the writes of
// its length fields, its close, the rename that puts a complete output in place, the
// reservation of the file's blocks ahead of the writes, and the flushes to disk of a file that
// replaces another (its data before the rename, the directory after it). A test puts a failure
// at an exact point through them (a full disk where a file-size limit cannot reach: rewriting a
// length field inside a file that is already long enough), or records their order.
struct OutputCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t n);
  ssize_t (*pwrite)(int fd, const void* data, std::size_t n, off_t offset);
  int (*close)(int fd);
  int (*renameat)(int old_dir, const char* old_name, int new_dir, const char* new_name);
  int (*reserve)(int fd, off_t length);
  int (*sync_data)(int fd) = ::fdatasync;
  int (*sync)(int fd) = ::fsync;
};

// Asks the file system for the blocks of the first `length` bytes of the open file `fd`, its
// size unchanged (fallocate with FALLOC_FL_KEEP_SIZE); -1 with errno where it cannot (ENOSPC,
// EOPNOTSUPP, or ENOSYS on a system without it).
int reserve_blocks(int fd, off_t length);

// The calls of the system itself.
inline constexpr OutputCalls kSystemOutputCalls = {::write,        ::pwrite,    ::close, ::renameat,
                                                   reserve_blocks, ::fdatasync, ::fsync};

// The checked writes into one open file: buffered writes, and writes at offsets from any
// thread, each through the output calls and checked to its last byte; the first failure sticks,
// and nothing is written after it. OutputFile's writes, whose contracts it states, are these.
class CheckedWriter {
 public:
  explicit CheckedWriter(const OutputCalls& calls) : calls_(&calls) {}
  CheckedWriter(const CheckedWriter&) = delete;
  CheckedWriter& operator=(const CheckedWriter&) = delete;

  // Writes into `fd` from position 0, no failure yet; `at_offsets`: whether anything may be
  // written at an offset (not into standard output, whatever it is).
  void start(int fd, bool at_offsets);
  // Forgets the file (the caller closes it or leaves it open) and any failure.
  void reset();
  // Forgets the file, keeping the failure.
  void stop() { fd_ = -1; }
  int fd() const { return fd_; }

  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  bool write(const void* data, std::size_t n);
  // Writes what the buffer holds. False once any write has failed.
  bool flush();
  std::uint64_t position() const { return position_; }
  bool seekable() const;
  bool regular_file() const;
  bool write_at(std::uint64_t offset, const void* data, std::size_t n);
  void reserve(std::uint64_t end);
  bool skip_to(std::uint64_t end);
  bool patch_u32le(std::uint64_t offset, std::uint32_t value);

 private:
  // Writes all `n` bytes at `p`, at offset *at (pwrite) or, without one, where the file stands;
  // a failure marks the output failed.
  bool put_all(const std::uint8_t* p, std::size_t n, const std::uint64_t* at);

  const OutputCalls* calls_;
  int fd_ = -1;
  bool at_offsets_ = false;
  std::atomic<bool> failed_{false};  // set by write_at from any thread
  std::uint64_t position_ = 0;
  std::size_t used_ = 0;
  static constexpr std::size_t kBufferSize = 1 << 16;
  std::uint8_t buffer_[kBufferSize];
};

class OutputFile {
 public:
  OutputFile() = default;
  // An output into the open file `fd` (a file in memory, say) in place of the destination that
  // create() names: create() empties it and writes from its start, close() leaves it open, and
  // discard() empties it; everything else works as on a file written in place. The descriptor
  // stays the caller's.
  explicit OutputFile(int fd) : given_fd_(fd) {}
  // An output through `calls` in place of the system's own.
  explicit OutputFile(const OutputCalls& calls) : calls_(calls) {}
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
  // Whether patch_u32le can reach back into what was written: false for standard output and
  // for a FIFO or a terminal written in place, whose length fields must be right when first
  // written.
  bool seekable() const { return writer_.seekable(); }

  // Buffered writes. Each returns false once any write has failed; the first failure sticks.
  bool write(const void* data, std::size_t n) { return writer_.write(data, n); }
  bool put(std::uint8_t byte) { return write(&byte, 1); }

  // The position after everything written so far.
  std::uint64_t position() const { return writer_.position(); }

  // Whether write_at can be used: the output is a regular file (not standard output, a FIFO or
  // a device).
  bool regular_file() const { return writer_.regular_file(); }
  // Writes `n` bytes at `offset`, at or past position(), straight to the file (not through the
  // buffer), from any thread; the parallel paths write their chunks so. False once any write
  // has failed. Only for a regular file.
  bool write_at(std::uint64_t offset, const void* data, std::size_t n) {
    return writer_.write_at(offset, data, n);
  }
  // Where the output is a regular file, reserves its blocks up to `end` bytes from its start,
  // for the writes to come: a file system writes into blocks it has already allocated faster
  // (a third faster on ext4 for a large output) than it allocates them write by write. Only a
  // hint: where the file system cannot reserve them (no room, no support) the writes go on as
  // without it and meet the same end, so the output and every failure stay what they were.
  void reserve(std::uint64_t end) { writer_.reserve(end); }
  // After the writes at offsets: the output goes on at `end` (the end of what they wrote),
  // which position() then gives. False once any write has failed.
  bool skip_to(std::uint64_t end) { return writer_.skip_to(end); }

  // Writes a 32-bit little-endian value at `offset` from the start of the file, then returns to
  // the end. False on failure.
  bool patch_u32le(std::uint64_t offset, std::uint32_t value) {
    return writer_.patch_u32le(offset, value);
  }

  // Flushes and closes, then puts the output in the destination's place: a replaced file's
  // permission bits, its access ACL (and, for root, its owner and group) go to the new file,
  // whose data is then forced to disk (so that a power cut after the rename cannot leave the
  // destination empty: the old content would be lost), which is renamed over it, and the
  // directory is forced to disk after it. A new file, which replaces nothing, is not forced to
  // disk. False when anything written, seeked, the flush, the close or the rename failed; the
  // caller then reports and calls discard(). False too when the directory could not be forced
  // to disk after the rename (it could not be opened, or the flush failed): the output is then
  // in place, complete, but a power failure may still bring back the file it replaced, and
  // unflushed() tells so; discard() then changes nothing.
  //
  // The rename is the run's last word: a cleanup signal that came before it cancels it (close()
  // returns false, and the signal, delivered then, removes the temporary file and ends the
  // program with its status, the destination as it was); once the rename has succeeded the
  // output is complete, and the cleanup signals stay blocked for the rest of the process, so
  // that none can end it with a status that says otherwise (a caller that goes on after it,
  // such as a test, unblocks them itself).
  bool close();

  // Closes without checking and removes the incomplete output: the temporary file; or, for an
  // output written in place, the file when this run created or emptied it and it is a regular
  // file (through a symbolic link, the file it names; the link stays).
  void discard();

  bool failed() const { return writer_.failed(); }

  // With `on`, an existing destination is never replaced (--no-clobber): create() refuses a
  // name that exists in any form, a dangling link too (false, EEXIST), and the output is put in
  // place only by a step that itself refuses an existing name (a rename that replaces nothing,
  // or a hard link; in place, a creating open with O_EXCL), so a file that appears meanwhile
  // is refused as well: close() then fails and refused_existing() tells why.
  void refuse_existing(bool on) { no_clobber_ = on; }
  bool refused_existing() const { return clobber_refused_; }

  // Whether close() put the output in place but could not force the rename to disk.
  bool unflushed() const { return unflushed_; }

 private:
  // What the output is written to, and so what close() and discard() do with it.
  enum class Mode {
    kNone,       // nothing open, or nothing left to undo
    kStream,     // standard output: flushed and left open
    kGiven,      // the file given to the constructor: left open; emptied when discarded
    kTemporary,  // a temporary file beside the destination, renamed over it when complete
    // The destination itself, where it stands: a regular file that this run created or
    // emptied (removed when discarded), or anything else (a FIFO, a device: never removed).
    kInPlaceFile,
    kInPlaceOther,
  };
  // What a replaced file had, for the file that replaces it.
  struct OldAttributes {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string acl;  // its access ACL as the kernel stores it; empty: none
  };

  // The destination: where it is created.
  bool create_temporary(Destination& dest);
  bool create_in_place(Destination& dest, const std::string& path, const InputFile* source);
  // An output into the given file: emptied, and written from its start.
  bool reuse_given();

  // The commit: the old file's attributes (onto the temporary file `fd`), its flush, and the
  // rename.
  void keep_old_attributes(int fd);
  void put_in_place();
  void flush_directory();

  OutputCalls calls_ = kSystemOutputCalls;
  int given_fd_ = -1;
  Mode mode_ = Mode::kNone;
  CheckedWriter writer_{calls_};
  // Output through a temporary file: the directory it and the destination lie in, their names
  // there, and the file it replaces.
  struct Temporary {
    int dir_fd = -1;
    std::string name;
    std::string target;
    bool replaces = false;
    bool guarded = false;  // the signal handler removes the temporary file
    OldAttributes old;
  } temp_;
  // Output in place: the name opened and the identity of the file written, so that nothing
  // else is ever removed in its place.
  struct InPlace {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  } in_place_;
  // How it went.
  bool done_ = false;
  bool no_clobber_ = false;
  bool clobber_refused_ = false;
  bool unflushed_ = false;
};

// The prefix of the temporary files: ".voxmill-NAME.XXXXXX" beside the destination NAME, six
// random letters and digits at the end. A run killed by a signal it cannot catch (SIGKILL)
// leaves such a file behind.
inline constexpr const char* kTempPrefix = ".voxmill-";

}  // namespace voxmill
