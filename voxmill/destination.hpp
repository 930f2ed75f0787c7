// Where an output goes: the name given, followed through symbolic links to the file it names as
// opening it would, and judged as opening it for writing would judge it. voxmill resolves the
// links itself and replaces the file by a rename instead of opening it, so the kernel's own
// rules for such an open never see it; this applies them: a link in a shared sticky directory
// is followed only where it can be trusted (fs.protected_symlinks, whatever that setting is),
// and an existing file is replaced only where it could have been written.
#pragma once

#include <sys/stat.h>

#include <string>

namespace voxmill {

// How an output may go to its destination.
enum class Placement {
  kRefused,  // nothing may be written there: error() says why
  // Through a file beside it that is renamed over it once complete: an existing regular file,
  // or a name that does not exist. (Where no file may be made beside it, the output writes it
  // in place instead.)
  kReplaced,
  // Written where it stands: no regular file (a FIFO, a device), or a file that this user may
  // write but not rename over (another user's, in a sticky directory).
  kInPlace,
};

class Destination {
 public:
  // Follows `path` to its end and judges it. Nothing is changed there.
  explicit Destination(const std::string& path);
  // Closes the directory unless release_dir() handed it on.
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  Placement placement() const { return placement_; }
  // Why nothing may be written (an errno value) for kRefused: ENOENT for a missing directory,
  // EACCES for a link that may not be followed or a file that may not be written, ELOOP for a
  // chain too long; 0 otherwise.
  int error() const { return error_; }

  // Whether the chain ends at something that exists (a file, a directory, a FIFO, a device);
  // false for a name that opening would create, or one that cannot be reached.
  bool exists() const { return exists_; }
  // What lstat saw of it, when it exists.
  const struct stat& status() const { return st_; }

  // The directory in which the chain's last name lies, open (O_PATH) as the checks looked at
  // it, so that what is made, opened or replaced there is what was judged; -1 where it could
  // not be opened. And that last name there.
  int dir_fd() const { return dir_fd_; }
  const std::string& name() const { return name_; }
  // Hands the directory on: the caller closes it.
  int release_dir();

 private:
  int dir_fd_ = -1;
  std::string name_;
  struct stat st_ {};
  bool exists_ = false;
  int error_ = 0;
  Placement placement_ = Placement::kRefused;
};

}  // namespace voxmill
