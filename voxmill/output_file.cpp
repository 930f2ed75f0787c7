// The checked output of voxmill: the temporary file beside the destination and its rename over
// it, or the output written in place, with every write, the close and the rename checked.
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.hpp"
#include "cleanup.hpp"
#include "destination.hpp"
#include "input_file.hpp"
#include "posix_io.hpp"
#include "std_streams.hpp"

namespace voxmill {

// ---- The temporary file: its name, its making; the old file's ACL and the rename that
// replaces nothing, which the commit uses ----

namespace {

// Six letters or digits, different on every call.
void random_suffix(char* out) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t counter = 0;
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    bits = static_cast<std::uint64_t>(ts.tv_nsec) * 6364136223846793005u +
           static_cast<std::uint64_t>(::getpid());
  }
  bits += ++counter * 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 6; ++i) {
    out[i] = kChars[bits % 62];
    bits /= 62;
  }
}

// The extended attribute in which the kernel keeps a file's access ACL.
constexpr const char kAclName[] = "system.posix_acl_access";

// The access ACL of the file `name` in `dir_fd`, which must be the file `st` describes, as the
// kernel stores it (the extended attribute system.posix_acl_access); empty when it has none or
// it cannot be read. The file is reached through a descriptor that opens nothing (O_PATH, so no
// permission to read it is needed), and read through that descriptor's name in /proc, since
// fgetxattr does not take such a descriptor.
std::string access_acl(int dir_fd, const std::string& name, const struct stat& st) {
  const int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string acl;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    char proc_name[32];
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 4; ++attempt) {
      const ssize_t size = ::getxattr(proc_name, kAclName, nullptr, 0);
      if (size <= 0) break;
      acl.resize(static_cast<std::size_t>(size));
      const ssize_t got = ::getxattr(proc_name, kAclName, acl.data(), acl.size());
      if (got >= 0) {
        acl.resize(static_cast<std::size_t>(got));
        break;
      }
      acl.clear();
      if (errno != ERANGE) break;  // ERANGE: it grew meanwhile
    }
  }
  ::close(fd);
  return acl;
}

// Whether a file could not be made in a directory for want of permission (none to write there, a
// read-only file system), rather than for want of room or memory.
bool lacks_permission(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// ".voxmill-NAME.XXXXXX" for the destination NAME, cut where the whole would be too long for a
// name; the caller puts the random letters in place of the six X.
std::string temp_name_for(const std::string& base) {
  std::string name = kTempPrefix;
  const std::size_t room = NAME_MAX - name.size() - 7;
  name += base.substr(0, room);
  name += ".XXXXXX";
  return name;
}

// Makes the temporary file `name` in `dir_fd`, its last six characters drawn again until the name
// is free. A new file gets what fopen gives it (0666 less the umask, or the directory's default
// ACL); a replacement stays private until it takes the old file's permissions. Returns the
// descriptor, or -1 with errno.
int make_temp_file(int dir_fd, std::string& name, bool replacement) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    random_suffix(name.data() + name.size() - 6);
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  replacement ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// Puts the file `temp` of the directory `dir_fd` in place as `target` there only where no
// `target` exists, in one step: a rename that replaces nothing, or where the file system
// cannot do that (EINVAL), a hard link, which refuses an existing name too, and the removal of
// `temp`. -1 with errno (EEXIST when `target` exists) on failure, `temp` still there.
int place_without_replacing(int dir_fd, const std::string& temp, const std::string& target) {
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (::linkat(dir_fd, temp.c_str(), dir_fd, target.c_str(), 0) != 0) return -1;
  (void)::unlinkat(dir_fd, temp.c_str(), 0);
  return 0;
}

}  // namespace

OutputFile::~OutputFile() {
  if (!done_) discard();
}

void OutputFile::open_standard_output() {
  discard();
  done_ = false;
  unflushed_ = false;
  writer_.start(STDOUT_FILENO, false);
  mode_ = Mode::kStream;
  // A standard output that was closed has nowhere to go: every write fails, as on the closed
  // descriptor itself (EBADF), and the output is not reported as written.
  if (std_streams::was_closed(STDOUT_FILENO)) writer_.fail();
}

// ---- The destination: where the output is created ----

bool OutputFile::create(const std::string& path, const InputFile* source) {
  discard();
  writer_.reset();
  done_ = false;
  clobber_refused_ = false;
  unflushed_ = false;
  if (given_fd_ >= 0) return reuse_given();
  struct stat any {};
  if (no_clobber_ && ::lstat(path.c_str(), &any) == 0) {
    clobber_refused_ = true;
    errno = EEXIST;
    return false;
  }

  Destination dest(path);
  // A name that came to exist since the check above.
  if (no_clobber_ && dest.exists()) {
    clobber_refused_ = true;
    errno = EEXIST;
    return false;
  }
  switch (dest.placement()) {
    case Placement::kRefused:
      errno = dest.error();
      return false;
    case Placement::kInPlace:
      return create_in_place(dest, path, source);
    case Placement::kReplaced:
      break;
  }
  if (create_temporary(dest)) return true;
  // Without permission to make a file beside it the destination is written in place; after
  // any other failure (a full disk) nothing is touched.
  return lacks_permission(errno) && create_in_place(dest, path, source);
}

bool OutputFile::create_temporary(Destination& dest) {
  // Everything the output needs is in place before the file exists, so that nothing can run out
  // of memory between its creation and the record of it.
  const bool found = dest.exists();
  const struct stat& st = dest.status();
  std::string name = temp_name_for(dest.name());
  std::string target_name = dest.name();
  std::string old_acl = found ? access_acl(dest.dir_fd(), dest.name(), st) : std::string();
  int fd = -1;
  {
    BlockedSignals blocked;
    fd = make_temp_file(dest.dir_fd(), name, found);
    // Only one output at a time is looked after by the signal handler (the program writes
    // one); a second one is not.
    if (fd >= 0) temp_.guarded = arm_cleanup(dest.dir_fd(), name);
  }
  if (fd < 0) return false;
  writer_.start(fd, true);
  mode_ = Mode::kTemporary;
  temp_.dir_fd = dest.release_dir();
  temp_.name = std::move(name);
  temp_.target = std::move(target_name);
  temp_.replaces = found;
  temp_.old.mode = st.st_mode;
  temp_.old.uid = st.st_uid;
  temp_.old.gid = st.st_gid;
  temp_.old.acl = std::move(old_acl);
  return true;
}

bool OutputFile::reuse_given() {
  if (::ftruncate(given_fd_, 0) != 0 || ::lseek(given_fd_, 0, SEEK_SET) != 0) return false;
  writer_.start(given_fd_, true);
  mode_ = Mode::kGiven;
  return true;
}

bool OutputFile::create_in_place(Destination& dest, const std::string& path,
                                 const InputFile* source) {
  // The name is copied before the file exists: should the copy run out of memory, there is no
  // file yet that could be left behind unnoticed.
  std::string name = path;
  const struct stat* checked = dest.exists() ? &dest.status() : nullptr;
  // An existing file is opened as it stands, without O_CREAT: in a sticky directory the kernel
  // (fs.protected_regular, fs.protected_fifos) refuses O_CREAT for another user's file or FIFO
  // even where this user may write it. Only a name that did not exist is created, and only
  // while it still does not. The name is opened in the directory that was checked, never
  // through a link: whoever may rename entries there could otherwise put a link or another
  // file under it between the check and the open, and have this run empty that file instead.
  const char* base = dest.name().c_str();
  const int fd = checked != nullptr
                     ? ::openat(dest.dir_fd(), base, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                     : ::openat(dest.dir_fd(), base,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A name that came to exist since the check.
    clobber_refused_ = no_clobber_ && checked == nullptr && errno == EEXIST;
    return false;
  }
  const auto refuse = [fd](int err) {
    ::close(fd);
    errno = err;
    return false;
  };
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  // The file opened must be the file checked.
  if (checked != nullptr &&
      (!known || st.st_dev != checked->st_dev || st.st_ino != checked->st_ino)) {
    return refuse(EACCES);
  }
  dev_t src_dev = 0;
  ino_t src_ino = 0;
  // The source is read while the output is written: emptying it here would lose it.
  if (source != nullptr && known && source->identity(src_dev, src_ino) && st.st_dev == src_dev &&
      st.st_ino == src_ino) {
    return refuse(EBUSY);
  }
  const bool regular = known && S_ISREG(st.st_mode);
  // Emptied as opening with O_TRUNC would, which a FIFO or a device ignores.
  if (regular && ::ftruncate(fd, 0) != 0) return refuse(errno);
  writer_.start(fd, true);
  mode_ = regular ? Mode::kInPlaceFile : Mode::kInPlaceOther;
  in_place_.dev = st.st_dev;
  in_place_.ino = st.st_ino;
  in_place_.path = std::move(name);
  return true;
}

// ---- The checked writes ----

void CheckedWriter::start(int fd, bool at_offsets) {
  reset();
  fd_ = fd;
  at_offsets_ = at_offsets;
}

void CheckedWriter::reset() {
  fd_ = -1;
  failed_ = false;
  position_ = 0;
  used_ = 0;
}

bool CheckedWriter::put_all(const std::uint8_t* p, std::size_t n, const std::uint64_t* at) {
  const bool whole = posix_io::transfer(n, [&](std::size_t done, std::size_t left) {
    return at != nullptr ? calls_->pwrite(fd_, p + done, left, static_cast<off_t>(*at + done))
                         : calls_->write(fd_, p + done, left);
  });
  if (!whole) failed_ = true;
  return whole;
}

bool CheckedWriter::flush() {
  if (!failed_) put_all(buffer_, used_, nullptr);
  used_ = 0;
  return !failed_;
}

bool CheckedWriter::write(const void* data, std::size_t n) {
  if (fd_ < 0 || failed_) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  position_ += n;
  while (n > 0) {
    if (used_ == 0 && n >= kBufferSize) {
      // Large blocks go straight to the file.
      return put_all(p, n, nullptr);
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

bool CheckedWriter::seekable() const {
  return fd_ >= 0 && at_offsets_ && ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

bool CheckedWriter::regular_file() const {
  struct stat st {};
  return fd_ >= 0 && at_offsets_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool CheckedWriter::write_at(std::uint64_t offset, const void* data, std::size_t n) {
  if (fd_ < 0 || !at_offsets_ || failed_) return false;
  return put_all(static_cast<const std::uint8_t*>(data), n, &offset);
}

int reserve_blocks(int fd, off_t length) {
#ifdef FALLOC_FL_KEEP_SIZE
  return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
#else
  (void)fd;
  (void)length;
  errno = ENOSYS;
  return -1;
#endif
}

void CheckedWriter::reserve(std::uint64_t end) {
  if (failed_ || !regular_file()) return;
  const auto length = static_cast<off_t>(end);
  if (length <= 0 || static_cast<std::uint64_t>(length) != end) return;
  // Whatever the answer, the writes say whether the output fits.
  (void)calls_->reserve(fd_, length);
}

bool CheckedWriter::skip_to(std::uint64_t end) {
  if (fd_ < 0 || !at_offsets_ || failed_ || !flush()) return false;
  if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) {
    failed_ = true;
    return false;
  }
  position_ = end;
  return true;
}

bool CheckedWriter::patch_u32le(std::uint64_t offset, std::uint32_t value) {
  if (fd_ < 0 || !at_offsets_ || failed_ || !flush()) return false;
  std::uint8_t field[4];
  bytes::put_u32le(field, value);
  if (calls_->pwrite(fd_, field, sizeof field, static_cast<off_t>(offset)) != sizeof field) {
    failed_ = true;
    return false;
  }
  return true;
}

// ---- The commit ----

void OutputFile::keep_old_attributes(int fd) {
  // Owner first: a change of owner clears the set-user-ID and set-group-ID bits, which the
  // mode then puts back. Then the access ACL, which sets the permission bits from its entries
  // (the group bits from its mask); the mode last, which holds the same bits and the special
  // ones. An access ACL that the new file took from the directory's default ACL goes where the
  // old file had none: the new file grants what the old one granted. Where the file system
  // keeps no such attributes, the new file has what it gives; that is no failure.
  if (::geteuid() == 0) {
    (void)!::fchown(fd, temp_.old.uid, temp_.old.gid);
  } else {
    (void)!::fchown(fd, static_cast<uid_t>(-1), temp_.old.gid);
  }
  if (!temp_.old.acl.empty()) {
    (void)!::fsetxattr(fd, kAclName, temp_.old.acl.data(), temp_.old.acl.size(), 0);
  } else {
    (void)!::fremovexattr(fd, kAclName);
  }
  (void)!::fchmod(fd, temp_.old.mode & 07777);
}

bool OutputFile::close() {
  const int fd = writer_.fd();
  if (fd < 0) return false;
  writer_.flush();
  writer_.stop();
  // Standard output and a given file stay open: what was written is all there is to check.
  if (mode_ == Mode::kStream || mode_ == Mode::kGiven) {
    mode_ = Mode::kNone;
    done_ = !writer_.failed();
    return done_;
  }
  const bool temporary = mode_ == Mode::kTemporary;
  if (!writer_.failed() && temporary && temp_.replaces) {
    keep_old_attributes(fd);
    // The data reaches the disk before the rename can: a file system may commit the rename
    // first (ext4 does for blocks reserved ahead, which the decoder's are), and a power cut
    // between the two would leave the destination empty, the old content gone. A new file
    // has nothing to lose and is left to the file system.
    if (calls_.sync_data(fd) != 0) writer_.fail();
  }
  if (calls_.close(fd) != 0) writer_.fail();
  if (!writer_.failed() && temporary) put_in_place();
  done_ = !writer_.failed();
  return done_;
}

void OutputFile::put_in_place() {
  BlockedSignals blocked;
  // A signal that came before the rename cancels the run: nothing is renamed, and once the
  // signals are let through again it removes the temporary file and ends the program with its
  // status. (Without the handler, for a second output, the signal is not this run's to judge;
  // nor is one that is ignored or was blocked when the program started, which never ends it.)
  if (temp_.guarded && cleanup_signal_pending(blocked)) {
    writer_.fail();
    return;
  }
  const int put = no_clobber_ ? place_without_replacing(temp_.dir_fd, temp_.name, temp_.target)
                              : calls_.renameat(temp_.dir_fd, temp_.name.c_str(), temp_.dir_fd,
                                                temp_.target.c_str());
  if (put != 0) {
    clobber_refused_ = no_clobber_ && errno == EEXIST;
    writer_.fail();
    return;
  }
  // The destination is the complete new file: the run has succeeded, and no signal may end it
  // now with a status that says otherwise.
  blocked.keep();
  if (temp_.guarded) disarm_cleanup();
  temp_.guarded = false;
  if (temp_.replaces) flush_directory();
  // Nothing is left to undo.
  mode_ = Mode::kNone;
  temp_.name.clear();
  ::close(temp_.dir_fd);
  temp_.dir_fd = -1;
}

void OutputFile::flush_directory() {
  // The rename itself reaches the disk, so that the success reported holds after a power
  // failure too. Should this fail, the rename is still done (there is no going back: the old
  // file is gone from the directory) and the file system commits it in its own time; the
  // output then fails, in place.
  const int dir = ::openat(temp_.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || calls_.sync(dir) != 0) {
    unflushed_ = true;
    writer_.fail();
  }
  if (dir >= 0) ::close(dir);
}

// ---- The rollback ----

namespace {

bool names_file(const char* name, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void OutputFile::discard() {
  const int fd = writer_.fd();
  if (fd >= 0 && mode_ != Mode::kStream && mode_ != Mode::kGiven) ::close(fd);
  // A given file is emptied: it keeps no incomplete output either.
  if (given_fd_ >= 0 && !done_) (void)!::ftruncate(given_fd_, 0);
  writer_.stop();
  if (mode_ == Mode::kTemporary) {
    BlockedSignals blocked;
    ::unlinkat(temp_.dir_fd, temp_.name.c_str(), 0);
    if (temp_.guarded) disarm_cleanup();
    temp_.guarded = false;
  } else if (mode_ == Mode::kInPlaceFile && !done_) {
    if (names_file(in_place_.path.c_str(), in_place_.dev, in_place_.ino)) {
      ::unlink(in_place_.path.c_str());
    } else {
      // The name is a link: remove the file that was emptied and half written through it.
      char real[PATH_MAX];
      if (::realpath(in_place_.path.c_str(), real) != nullptr &&
          names_file(real, in_place_.dev, in_place_.ino)) {
        ::unlink(real);
      }
    }
  }
  if (temp_.dir_fd >= 0) ::close(temp_.dir_fd);
  temp_.dir_fd = -1;
  mode_ = Mode::kNone;
  temp_.name.clear();
  temp_.target.clear();
  temp_.replaces = false;
  temp_.old.acl.clear();
  in_place_.path.clear();
  done_ = true;
}

}  // namespace voxmill
