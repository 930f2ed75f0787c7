#include "voxmill/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/bytes.hpp"
#include "common/posix_file.hpp"

namespace voxmill {

namespace {

unsigned fail_countdown = 0;
unsigned read_countdown = 0;

bool injected_end_of_input() {
  if (read_countdown == 0) return false;
  return --read_countdown == 0;
}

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
void end_input_at_read(unsigned k) { read_countdown = k; }
}  // namespace file_io_testing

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
  path_ = "-";
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlock]);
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
  memory_pos_ = 0;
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

bool InputFile::read_exact(std::uint8_t* dst, std::size_t n) {
  if (memory_ != nullptr) {
    if (!read_at(memory_pos_, dst, n)) return false;
    memory_pos_ += n;
    return true;
  }
  if (fd_ < 0 || injected_end_of_input()) return false;
  while (n > 0) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool InputFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  if (injected_end_of_input()) return false;
  if (memory_ != nullptr) {
    if (offset > memory_size_ || memory_size_ - offset < n) return false;
    if (n > 0) std::memcpy(dst, memory_ + offset, n);
    return true;
  }
  if (fd_ < 0) return false;
  while (n > 0) {
    const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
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
  memory_pos_ = 0;
}

namespace {

// The signals that end a run from outside and can be caught. While a temporary file exists, each
// removes it and then ends the program as the signal would have.
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
constexpr std::size_t kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// What the handler removes: one temporary file at a time, by its directory and name, kept in
// storage of fixed size so that the handler needs no memory.
volatile std::sig_atomic_t cleanup_armed = 0;
int cleanup_dir_fd = -1;
char cleanup_name[NAME_MAX + 1];
struct sigaction saved_actions[kSignalCount];
bool handler_installed[kSignalCount];

void end_by_signal(int sig) {
  if (cleanup_armed != 0) ::unlinkat(cleanup_dir_fd, cleanup_name, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the signal ends the process
}

// Holds the cleanup signals back for as long as it lives, so that the temporary file and the
// record of it come and go together.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

// Records the temporary file for the handler and installs it, except for a signal that is
// ignored (as `nohup` ignores SIGHUP): that stays ignored. Returns false when another file is
// recorded already. Call with the signals blocked.
bool arm_cleanup(int dir_fd, const std::string& name) {
  if (cleanup_armed != 0 || name.size() > NAME_MAX) return false;
  std::memcpy(cleanup_name, name.c_str(), name.size() + 1);
  cleanup_dir_fd = dir_fd;
  cleanup_armed = 1;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    handler_installed[i] = false;
    if (::sigaction(kCleanupSignals[i], nullptr, &saved_actions[i]) != 0) continue;
    if (saved_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = end_by_signal;
    sigemptyset(&act.sa_mask);
    for (int sig : kCleanupSignals) sigaddset(&act.sa_mask, sig);
    handler_installed[i] = ::sigaction(kCleanupSignals[i], &act, nullptr) == 0;
  }
  return true;
}

// Forgets the recorded file and puts the signals' actions back. Call with the signals blocked.
void disarm_cleanup() {
  cleanup_armed = 0;
  cleanup_dir_fd = -1;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (handler_installed[i]) ::sigaction(kCleanupSignals[i], &saved_actions[i], nullptr);
    handler_installed[i] = false;
  }
}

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

// Follows `path` through symbolic links to the file they name, as opening it would. Returns the
// final name and sets `st` from lstat; `found` false when that name does not exist (`errno`
// ENOENT: opening would create it) or cannot be looked at (any other `errno`). `refused` is set
// when a link of the chain may not be followed (see may_follow): nothing may then be written.
std::string follow_links(std::string path, struct stat& st, bool& found, bool& refused) {
  found = false;
  refused = false;
  for (int hops = 0; hops < 40; ++hops) {
    // Each step looks at the link and its directory through one descriptor of the directory,
    // so that the link judged is the link in the directory judged.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return path;
    if (::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::close(dir_fd);
      errno = err;
      return path;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(dir_fd);
      found = true;
      return path;
    }
    if (!may_follow(dir_fd, st)) {
      ::close(dir_fd);
      refused = true;
      errno = EACCES;
      return path;
    }
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir_fd, base.c_str(), target.data(), target.size());
      if (n < 0) {
        const int err = errno;
        ::close(dir_fd);
        errno = err;
        return path;
      }
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    ::close(dir_fd);
    if (!target.empty() && target[0] == '/') {
      path = target;
    } else {
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  errno = ELOOP;
  return path;
}

}  // namespace

OutputFile::~OutputFile() {
  if (!done_) discard();
}

void OutputFile::open_standard_output() {
  discard();
  failed_ = false;
  done_ = false;
  position_ = 0;
  used_ = 0;
  fd_ = STDOUT_FILENO;
  stream_ = true;
}

bool OutputFile::create(const std::string& path, const InputFile* source) {
  discard();
  failed_ = false;
  done_ = false;
  position_ = 0;
  used_ = 0;
  if (memory_ != nullptr) {
    memory_->clear();
    memory_open_ = true;
    return true;
  }

  struct stat st {};
  bool found = false;
  bool refused = false;
  const std::string target = follow_links(path, st, found, refused);
  if (refused) return false;
  if (!found && errno != ENOENT) return create_in_place(path, source);
  if (found && !S_ISREG(st.st_mode)) return create_in_place(path, source);
  // An existing file is replaced only where it could have been written: what may not be
  // written is refused as opening it for writing would refuse it.
  if (found && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return create_in_place(path, source);
  struct stat dir_st {};
  const uid_t me = ::geteuid();
  if (found && me != 0 && ::fstat(dir_fd, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 &&
      st.st_uid != me && dir_st.st_uid != me) {
    // In a directory such as /tmp only the owner of a file may rename over it; someone else's
    // file that we may write is written in place.
    ::close(dir_fd);
    return create_in_place(path, source);
  }

  // ".voxmill-NAME.XXXXXX", with NAME cut where the whole would be too long for a name.
  std::string name = kTempPrefix;
  const std::size_t room = NAME_MAX - name.size() - 7;
  name += base.substr(0, room);
  name += ".XXXXXX";
  // Everything the output needs is in place before the file exists, so that nothing can run out
  // of memory between its creation and the record of it.
  std::string full = (dir == "/" ? "/" : dir + "/") + name;
  std::string target_name = base;
  int fd = -1;
  {
    BlockedSignals blocked;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      random_suffix(name.data() + name.size() - 6);
      // A new file gets what fopen gives it (0666 less the umask, or the directory's default
      // ACL); a replacement stays private until it takes the old file's permissions.
      fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    found ? 0600 : 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
      // Only one output at a time is looked after by the signal handler (the program writes
      // one); a second one is not.
      guarded_ = arm_cleanup(dir_fd, name);
    }
  }
  if (fd < 0) {
    const int err = errno;
    ::close(dir_fd);
    // Without permission to make a file beside it the destination is written in place, as it
    // always was; after any other failure (a full disk) nothing is touched.
    if (err == EACCES || err == EPERM || err == EROFS) return create_in_place(path, source);
    errno = err;
    return false;
  }
  full.replace(full.size() - 6, 6, name, name.size() - 6, 6);
  fd_ = fd;
  dir_fd_ = dir_fd;
  temp_name_ = std::move(name);
  temp_path_ = std::move(full);
  target_name_ = std::move(target_name);
  replaces_ = found;
  old_mode_ = st.st_mode;
  old_uid_ = st.st_uid;
  old_gid_ = st.st_gid;
  return true;
}

bool OutputFile::create_in_place(const std::string& path, const InputFile* source) {
  // The name is copied before the file exists: should the copy run out of memory, there is no
  // file yet that could be left behind unnoticed.
  std::string name = path;
  // An existing file is opened as it stands, without O_CREAT: in a sticky directory the kernel
  // (fs.protected_regular, fs.protected_fifos) refuses O_CREAT for another user's file or FIFO
  // even where this user may write it. Only a name that does not exist yet is created.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  struct stat st {};
  const bool known = ::fstat(fd_, &st) == 0;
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

bool OutputFile::flush() {
  if (memory_ != nullptr) {
    if (!failed_ && used_ > 0) {
      if (injected_failure()) {
        failed_ = true;
      } else {
        memory_->insert(memory_->end(), buffer_, buffer_ + used_);
      }
    }
    used_ = 0;
    return !failed_;
  }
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
  if ((fd_ < 0 && !memory_open_) || failed_) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  position_ += n;
  while (n > 0) {
    if (used_ == 0 && n >= kBufferSize && memory_ != nullptr) {
      if (injected_failure()) {
        failed_ = true;
        return false;
      }
      memory_->insert(memory_->end(), p, p + n);
      return true;
    }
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
  if ((fd_ < 0 && !memory_open_) || stream_ || failed_ || !flush()) return false;
  std::uint8_t field[4];
  bytes::put_u32le(field, value);
  if (memory_ != nullptr) {
    if (injected_failure() || offset > memory_->size() || memory_->size() - offset < 4) {
      failed_ = true;
      return false;
    }
    std::memcpy(memory_->data() + offset, field, sizeof field);
    return true;
  }
  if (injected_failure() ||
      ::pwrite(fd_, field, sizeof field, static_cast<off_t>(offset)) != sizeof field) {
    failed_ = true;
    return false;
  }
  return true;
}

void OutputFile::keep_old_attributes() {
  // Owner first: a change of owner clears the set-user-ID and set-group-ID bits, which the
  // mode then puts back. Where the file system keeps no such attributes, the new file has
  // what it gives; that is no failure.
  if (::geteuid() == 0) {
    (void)!::fchown(fd_, old_uid_, old_gid_);
  } else {
    (void)!::fchown(fd_, static_cast<uid_t>(-1), old_gid_);
  }
  (void)!::fchmod(fd_, old_mode_ & 07777);
}

bool OutputFile::close() {
  if (memory_open_) {
    flush();
    if (injected_failure()) failed_ = true;
    memory_open_ = false;
    done_ = !failed_;
    return done_;
  }
  if (fd_ < 0) return false;
  flush();
  if (stream_) {
    fd_ = -1;
    stream_ = false;
    done_ = !failed_;
    return done_;
  }
  if (!failed_ && !temp_name_.empty() && replaces_) keep_old_attributes();
  const bool injected = injected_failure();
  if (::close(fd_) != 0 || injected) failed_ = true;
  fd_ = -1;
  if (!failed_ && !temp_name_.empty()) {
    BlockedSignals blocked;
    if (injected_failure() ||
        ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
      failed_ = true;
    } else {
      if (guarded_) disarm_cleanup();
      guarded_ = false;
      temp_name_.clear();
      temp_path_.clear();
      ::close(dir_fd_);
      dir_fd_ = -1;
    }
  }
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
  if (memory_ != nullptr && !done_) memory_->clear();
  memory_open_ = false;
  if (fd_ >= 0 && !stream_) ::close(fd_);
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
  temp_path_.clear();
  target_name_.clear();
  replaces_ = false;
  removable_ = false;
  path_.clear();
  done_ = true;
}

}  // namespace voxmill
