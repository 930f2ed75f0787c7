// Where an output goes: the chain of links followed one directory at a time, the rule for links
// in shared sticky directories, and the checks an open for writing would make.
#include "destination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace voxmill {

namespace {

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

// Whether the existing file `st` in the directory `dir_fd` is another user's in a sticky
// directory that is not this user's either (such as /tmp), where only the file's owner may
// rename over it.
bool others_in_sticky_dir(int dir_fd, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (me == 0 || st.st_uid == me) return false;
  struct stat dir {};
  return ::fstat(dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && dir.st_uid != me;
}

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

}  // namespace

Destination::Destination(const std::string& path) {
  ChainEnd end = follow_links(path);
  dir_fd_ = end.dir_fd;
  name_ = std::move(end.base);
  st_ = end.st;
  exists_ = end.found;
  if (!end.usable()) {
    error_ = end.err;
  } else if (exists_ && !S_ISREG(st_.st_mode)) {
    placement_ = Placement::kInPlace;
  } else if (exists_ && ::faccessat(dir_fd_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
    // What may not be written is refused as opening it for writing would refuse it.
    error_ = errno;
  } else if (exists_ && others_in_sticky_dir(dir_fd_, st_)) {
    placement_ = Placement::kInPlace;
  } else {
    placement_ = Placement::kReplaced;
  }
}

Destination::~Destination() {
  if (dir_fd_ < 0) return;
  // Kept for the failure that the caller reports after it.
  const int err = errno;
  ::close(dir_fd_);
  errno = err;
}

int Destination::release_dir() {
  const int fd = dir_fd_;
  dir_fd_ = -1;
  return fd;
}

}  // namespace voxmill
