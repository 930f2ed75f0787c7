// A replaced file survives a power cut, through the built program on a real ext4 file system: an
// image on a loop device, mounted with the default options. Once a conversion has replaced the
// destination and the journal has committed the rename (another file's fsync commits it at
// once, as the commit timer would a few seconds later), a copy of the image is what the disk
// would hold if the power failed at that moment: nothing the file system still keeps in memory
// is in it. The copy, mounted (its journal replayed), must hold the complete new file where the
// old one stood. Before the output's data was flushed ahead of the rename, a decoding (whose
// blocks are reserved ahead of its writes, so ext4 does not flush them on the rename) left the
// destination empty there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "process.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::WavLayout;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// The ext4 image `image` mounted on `dir` through a loop device, for as long as this lives; the
// loop device that mount sets up goes with the unmount.
class LoopMount {
 public:
  LoopMount(const std::string& image, std::string dir) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    const testsupport::RunResult r =
        testsupport::run_program("/bin/mount", {"-t", "ext4", "-o", "loop", image, dir_});
    mounted_ = r.status == 0;
    error_ = r.out + r.err;
  }
  ~LoopMount() {
    if (mounted_) ::umount(dir_.c_str());
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Everything the file system holds, written to its disk.
void sync_all(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::syncfs(fd), 0);
  ::close(fd);
}

// Commits the journal's running transaction, and with it the rename, without writing any other
// file's data: a file of its own is written and forced to disk.
void commit_journal(const std::string& dir) {
  const std::string name = dir + "/commit";
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// A byte-for-byte copy of `from`, read through the page cache that the loop device writes into.
void copy_image(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    ASSERT_GE(got, 0);
    if (got == 0) break;
    ASSERT_EQ(::write(out, buf.data(), static_cast<std::size_t>(got)), got);
  }
  ::close(in);
  ::close(out);
}

class OutputFilePowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    for (const char* tool : {"/sbin/mkfs.ext4", "/bin/mount"}) {
      if (!executable(tool)) GTEST_SKIP() << tool << " is missing (e2fsprogs, mount)";
    }
    // The mounts are this test's alone and go with it whatever ends it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own";
    }
  }
};

TEST_F(OutputFilePowerCut, AReplacedDestinationIsTheNewFileOnTheDiskOnceTheRenameIsCommitted) {
  const struct Case {
    const char* name;
    const char* conv_type;
    const char* dest;
    Bytes source;
  } cases[] = {
      // 4 MB of samples, written into blocks reserved ahead (and on several threads).
      {"decoding", "0", "OUT.WAV", testsupport::zvd_file(1, testsupport::signal_bytes(1 << 20))},
      {"encoding", "2", "OUT.ZVD",
       testsupport::wav_file(WavLayout{}, testsupport::signal_bytes(4 << 20))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string image = dir.file("disk.img");
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
      ::close(fd);
    }
    const testsupport::RunResult mkfs =
        testsupport::run_program("/sbin/mkfs.ext4", {"-q", "-F", image});
    ASSERT_EQ(mkfs.status, 0) << mkfs.out << mkfs.err;

    Bytes replaced;
    {
      LoopMount disk(image, dir.file("disk"));
      if (!disk.mounted()) GTEST_SKIP() << "cannot mount an image: " << disk.error();
      testsupport::write_file(disk.file("source"), c.source);
      // The old destination, on the disk for good.
      testsupport::write_file(disk.file(c.dest), Bytes(1 << 20, 0x5a));
      sync_all(disk.file(""));

      const testsupport::RunResult r = testsupport::run_program(
          VOXMILL_BIN, {disk.file("source"), disk.file("out"), c.conv_type});
      ASSERT_EQ(r.status, 0) << r.out;
      replaced = testsupport::read_file(disk.file(c.dest));
      ASSERT_GT(replaced.size(), std::size_t{1} << 20);
      commit_journal(disk.file(""));
      // The power fails.
      copy_image(image, dir.file("after.img"));
    }

    LoopMount after(dir.file("after.img"), dir.file("after"));
    ASSERT_TRUE(after.mounted()) << after.error();
    EXPECT_EQ(testsupport::read_file(after.file(c.dest)), replaced);
    EXPECT_EQ(testsupport::list_dir(after.file("")),
              (std::vector<std::string>{c.dest, "commit", "lost+found", "source"}));
  }
}

}  // namespace
