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
#include "input_file.hpp"
#include "posix_io.hpp"
#include "std_streams.hpp"

namespace voxmill {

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

// The rule the kernel's fs.protected_symlinks applies, whatever that setting is here: in a
// sticky directory that everybody may write to (/tmp), a link is followed only when it belongs
// to the user who follows it or to the directory's owner. Anybody can plant a link there; only
// those two can be trusted not to have planted it to make this run write elsewhere. `dir_fd` is
// the directory the link lies in.
bool may_follow(int dir_fd, const struct stat& link) {
  struct stat dir {};
  if (::fstat(dir_fd, &dir) != 0) return false;
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// The extended attribute in which the kernel keeps a file's access ACL.
constexpr const char kAclName[] = "system.posix_acl_access";

// A name split at its last slash: the directory it lies in ("." for none, "/" at the root) and
// its name there.
struct SplitName {
  std::string dir;
  std::string base;
};

SplitName split_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where a chain of symbolic links ends: the directory its last name lies in, open (O_PATH) as
// the check looked at it, or -1; that name there; and what lstat saw of it.
// `found` is false when the name does not exist (`err` ENOENT: opening would create it) or
// cannot be looked at (any other `err`). `refused` is set when a link of the chain may not be
// followed (see may_follow): nothing may then be written.
struct ChainEnd {
  int dir_fd = -1;
  std::string base;
  struct stat st {};
  bool found = false;
  bool refused = false;
  int err = 0;

  // Whether the output may go there: the chain was followed to its end, which is a file, or a
  // name that opening would create.
  bool usable() const { return !refused && dir_fd >= 0 && (found || err == ENOENT); }
};

// Follows `path` through symbolic links to the file they name, as opening it would. The
// caller closes `dir_fd` of the result.
ChainEnd follow_links(std::string path) {
  ChainEnd end;
  for (int hops = 0; hops < 40; ++hops) {
    // Each step looks at the link and its directory through one descriptor of the directory,
    // so that the link judged is the link in the directory judged; the last one's descriptor
    // is kept, so that what is opened or replaced there is the file judged.
    const std::size_t slash = path.rfind('/');
    auto [dir, base] = split_name(path);
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      end.err = errno;
      return end;
    }
    end.dir_fd = dir_fd;
    end.base = std::move(base);
    if (::fstatat(dir_fd, end.base.c_str(), &end.st, AT_SYMLINK_NOFOLLOW) != 0) {
      end.err = errno;
      return end;
    }
    if (!S_ISLNK(end.st.st_mode)) {
      end.found = true;
      return end;
    }
    if (!may_follow(dir_fd, end.st)) {
      end.refused = true;
      end.err = EACCES;
      return end;
    }
    std::string target(end.st.st_size > 0 ? static_cast<std::size_t>(end.st.st_size) + 1 : 256,
                       '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir_fd, end.base.c_str(), target.data(), target.size());
      if (n < 0) {
        end.err = errno;
        return end;
      }
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    ::close(dir_fd);
    end.dir_fd = -1;
    if (!target.empty() && target[0] == '/') {
      path = target;
    } else {
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  end.err = ELOOP;
  return end;
}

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

// Closes `fd` with errno kept for the failure reported after it.
void close_keeping_errno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

// Whether a file could not be made in a directory for want of permission (none to write there, a
// read-only file system), rather than for want of room or memory.
bool lacks_permission(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Whether the existing file `st` in the directory `dir_fd` is another user's in a sticky
// directory that is not this user's either (such as /tmp), where only the file's owner may
// rename over it.
bool others_in_sticky_dir(int dir_fd, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (me == 0 || st.st_uid == me) return false;
  struct stat dir {};
  return ::fstat(dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && dir.st_uid != me;
}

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
  failed_ = false;
  done_ = false;
  unflushed_ = false;
  position_ = 0;
  used_ = 0;
  fd_ = STDOUT_FILENO;
  stream_ = true;
  // A standard output that was closed has nowhere to go: every write fails, as on the closed
  // descriptor itself (EBADF), and the output is not reported as written.
  if (std_streams::was_closed(STDOUT_FILENO)) failed_ = true;
}

bool OutputFile::create(const std::string& path, const InputFile* source) {
  discard();
  failed_ = false;
  done_ = false;
  clobber_refused_ = false;
  unflushed_ = false;
  position_ = 0;
  used_ = 0;
  if (given_fd_ >= 0) return reuse_given();
  struct stat any {};
  if (no_clobber_ && ::lstat(path.c_str(), &any) == 0) {
    clobber_refused_ = true;
    errno = EEXIST;
    return false;
  }

  ChainEnd end = follow_links(path);
  if (!end.usable()) {
    if (end.dir_fd >= 0) ::close(end.dir_fd);
    errno = end.err;
    return false;
  }
  const bool found = end.found;
  const struct stat& st = end.st;
  const int dir_fd = end.dir_fd;
  // A name that came to exist since the check above.
  if (no_clobber_ && found) {
    ::close(dir_fd);
    clobber_refused_ = true;
    errno = EEXIST;
    return false;
  }
  // Whatever is written in place is opened in the directory the check looked at, as the file
  // it saw.
  const auto in_place = [&] {
    const bool opened = create_in_place(dir_fd, end.base, found ? &st : nullptr, path, source);
    close_keeping_errno(dir_fd);
    return opened;
  };
  if (found && !S_ISREG(st.st_mode)) return in_place();
  // An existing file is replaced only where it could have been written: what may not be
  // written is refused as opening it for writing would refuse it.
  if (found && ::faccessat(dir_fd, end.base.c_str(), W_OK, AT_EACCESS) != 0) {
    close_keeping_errno(dir_fd);
    return false;
  }
  // Someone else's file that this user may write but not rename over is written in place.
  if (found && others_in_sticky_dir(dir_fd, st)) return in_place();

  // Everything the output needs is in place before the file exists, so that nothing can run out
  // of memory between its creation and the record of it.
  std::string name = temp_name_for(end.base);
  std::string target_name = end.base;
  std::string old_acl = found ? access_acl(dir_fd, end.base, st) : std::string();
  int fd = -1;
  {
    BlockedSignals blocked;
    fd = make_temp_file(dir_fd, name, found);
    // Only one output at a time is looked after by the signal handler (the program writes
    // one); a second one is not.
    if (fd >= 0) guarded_ = arm_cleanup(dir_fd, name);
  }
  if (fd < 0) {
    // Without permission to make a file beside it the destination is written in place; after
    // any other failure (a full disk) nothing is touched.
    if (lacks_permission(errno)) return in_place();
    close_keeping_errno(dir_fd);
    return false;
  }
  fd_ = fd;
  dir_fd_ = dir_fd;
  temp_name_ = std::move(name);
  target_name_ = std::move(target_name);
  replaces_ = found;
  old_mode_ = st.st_mode;
  old_uid_ = st.st_uid;
  old_gid_ = st.st_gid;
  old_acl_ = std::move(old_acl);
  return true;
}

bool OutputFile::reuse_given() {
  if (::ftruncate(given_fd_, 0) != 0 || ::lseek(given_fd_, 0, SEEK_SET) != 0) return false;
  fd_ = given_fd_;
  return true;
}

bool OutputFile::create_in_place(int dir_fd, const std::string& base, const struct stat* checked,
                                 const std::string& path, const InputFile* source) {
  // The name is copied before the file exists: should the copy run out of memory, there is no
  // file yet that could be left behind unnoticed.
  std::string name = path;
  // An existing file is opened as it stands, without O_CREAT: in a sticky directory the kernel
  // (fs.protected_regular, fs.protected_fifos) refuses O_CREAT for another user's file or FIFO
  // even where this user may write it. Only a name that did not exist is created, and only
  // while it still does not. The name is opened in the directory that was checked, never
  // through a link: whoever may rename entries there could otherwise put a link or another
  // file under it between the check and the open, and have this run empty that file instead.
  fd_ = checked != nullptr ? ::openat(dir_fd, base.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                           : ::openat(dir_fd, base.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // A name that came to exist since the check.
    clobber_refused_ = no_clobber_ && checked == nullptr && errno == EEXIST;
    return false;
  }
  struct stat st {};
  const bool known = ::fstat(fd_, &st) == 0;
  // The file opened must be the file checked.
  if (checked != nullptr &&
      (!known || st.st_dev != checked->st_dev || st.st_ino != checked->st_ino)) {
    ::close(fd_);
    fd_ = -1;
    errno = EACCES;
    return false;
  }
  dev_t src_dev = 0;
  ino_t src_ino = 0;
  // The source is read while the output is written: emptying it here would lose it.
  if (source != nullptr && known && source->identity(src_dev, src_ino) && st.st_dev == src_dev &&
      st.st_ino == src_ino) {
    ::close(fd_);
    fd_ = -1;
    errno = EBUSY;
    return false;
  }
  removable_ = known && S_ISREG(st.st_mode);
  // Emptied as opening with O_TRUNC would, which a FIFO or a device ignores.
  if (removable_ && ::ftruncate(fd_, 0) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    errno = err;
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  path_ = std::move(name);
  return true;
}

bool OutputFile::put_all(const std::uint8_t* p, std::size_t n, const std::uint64_t* at) {
  const bool whole = posix_io::transfer(n, [&](std::size_t done, std::size_t left) {
    return at != nullptr ? calls_.pwrite(fd_, p + done, left, static_cast<off_t>(*at + done))
                         : calls_.write(fd_, p + done, left);
  });
  if (!whole) failed_ = true;
  return whole;
}

bool OutputFile::flush() {
  if (!failed_) put_all(buffer_, used_, nullptr);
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

bool OutputFile::seekable() const { return fd_ >= 0 && !stream_ && ::lseek(fd_, 0, SEEK_CUR) >= 0; }

bool OutputFile::regular_file() const {
  struct stat st {};
  return fd_ >= 0 && !stream_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t n) {
  if (fd_ < 0 || stream_ || failed_) return false;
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

void OutputFile::reserve(std::uint64_t end) {
  if (failed_ || !regular_file()) return;
  const auto length = static_cast<off_t>(end);
  if (length <= 0 || static_cast<std::uint64_t>(length) != end) return;
  // Whatever the answer, the writes say whether the output fits.
  (void)calls_.reserve(fd_, length);
}

bool OutputFile::skip_to(std::uint64_t end) {
  if (fd_ < 0 || stream_ || failed_ || !flush()) return false;
  if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) {
    failed_ = true;
    return false;
  }
  position_ = end;
  return true;
}

bool OutputFile::patch_u32le(std::uint64_t offset, std::uint32_t value) {
  if (fd_ < 0 || stream_ || failed_ || !flush()) return false;
  std::uint8_t field[4];
  bytes::put_u32le(field, value);
  if (calls_.pwrite(fd_, field, sizeof field, static_cast<off_t>(offset)) != sizeof field) {
    failed_ = true;
    return false;
  }
  return true;
}

void OutputFile::keep_old_attributes() {
  // Owner first: a change of owner clears the set-user-ID and set-group-ID bits, which the
  // mode then puts back. Then the access ACL, which sets the permission bits from its entries
  // (the group bits from its mask); the mode last, which holds the same bits and the special
  // ones. An access ACL that the new file took from the directory's default ACL goes where the
  // old file had none: the new file grants what the old one granted. Where the file system
  // keeps no such attributes, the new file has what it gives; that is no failure.
  if (::geteuid() == 0) {
    (void)!::fchown(fd_, old_uid_, old_gid_);
  } else {
    (void)!::fchown(fd_, static_cast<uid_t>(-1), old_gid_);
  }
  if (!old_acl_.empty()) {
    (void)!::fsetxattr(fd_, kAclName, old_acl_.data(), old_acl_.size(), 0);
  } else {
    (void)!::fremovexattr(fd_, kAclName);
  }
  (void)!::fchmod(fd_, old_mode_ & 07777);
}

bool OutputFile::close() {
  if (fd_ < 0) return false;
  flush();
  // Standard output and a given file stay open: what was written is all there is to check.
  if (stream_ || fd_ == given_fd_) {
    fd_ = -1;
    stream_ = false;
    done_ = !failed_;
    return done_;
  }
  if (!failed_ && !temp_name_.empty() && replaces_) {
    keep_old_attributes();
    // The data reaches the disk before the rename can: a file system may commit the rename
    // first (ext4 does for blocks reserved ahead, which the decoder's are), and a power cut
    // between the two would leave the destination empty, the old content gone. A new file
    // has nothing to lose and is left to the file system.
    if (calls_.sync_data(fd_) != 0) failed_ = true;
  }
  if (calls_.close(fd_) != 0) failed_ = true;
  fd_ = -1;
  if (!failed_ && !temp_name_.empty()) put_in_place();
  done_ = !failed_;
  return done_;
}

void OutputFile::put_in_place() {
  BlockedSignals blocked;
  // A signal that came before the rename cancels the run: nothing is renamed, and once the
  // signals are let through again it removes the temporary file and ends the program with its
  // status. (Without the handler, for a second output, the signal is not this run's to judge;
  // nor is one that is ignored or was blocked when the program started, which never ends it.)
  if (guarded_ && cleanup_signal_pending(blocked)) {
    failed_ = true;
    return;
  }
  const int put = no_clobber_
                      ? place_without_replacing(dir_fd_, temp_name_, target_name_)
                      : calls_.renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str());
  if (put != 0) {
    clobber_refused_ = no_clobber_ && errno == EEXIST;
    failed_ = true;
    return;
  }
  // The destination is the complete new file: the run has succeeded, and no signal may end it
  // now with a status that says otherwise.
  blocked.keep();
  if (guarded_) disarm_cleanup();
  guarded_ = false;
  if (replaces_) {
    // The rename itself reaches the disk, so that the success reported holds after a power
    // failure too. Should this fail, the rename is still done (there is no going back: the old
    // file is gone from the directory) and the file system commits it in its own time; the
    // output then fails, in place.
    const int dir = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || calls_.sync(dir) != 0) {
      unflushed_ = true;
      failed_ = true;
    }
    if (dir >= 0) ::close(dir);
  }
  temp_name_.clear();
  ::close(dir_fd_);
  dir_fd_ = -1;
}

namespace {

bool names_file(const char* name, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void OutputFile::discard() {
  if (fd_ >= 0 && !stream_ && fd_ != given_fd_) ::close(fd_);
  // A given file is emptied: it keeps no incomplete output either.
  if (given_fd_ >= 0 && !done_) (void)!::ftruncate(given_fd_, 0);
  fd_ = -1;
  stream_ = false;
  if (!temp_name_.empty()) {
    BlockedSignals blocked;
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    if (guarded_) disarm_cleanup();
    guarded_ = false;
  } else if (removable_ && !done_ && !path_.empty()) {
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
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  temp_name_.clear();
  target_name_.clear();
  replaces_ = false;
  old_acl_.clear();
  removable_ = false;
  path_.clear();
  done_ = true;
}

}  // namespace voxmill
