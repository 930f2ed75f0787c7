// The platform of this system: SystemPlatform, and the descriptor-level operations it is made
// of, which its own tests try against real files and processes. Nothing outside the platform
// files and their tests uses this header but main.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform.hpp"

namespace faxreaper {

namespace posix {

// Opens `path` as Platform::open_shared_readonly describes; a FIFO's contents at this moment
// come as a memory file of their own. Returns a descriptor, or -1.
int open_shared_readonly(const char* path);

// Creates the listing file `path` as Platform::create_listing describes, for reading and
// writing. Returns its descriptor, or -1.
int create_listing(const char* path);

// Carries out "PROGRAM ARGS... > FILE" as ListingFile::run describes, `out` (opened by the
// caller as FILE) as the program's standard output. A line with a redirection and no `out`
// (-1) runs nothing and is false.
bool run_command(const char* cmdline, int out);

// Removes `path`, but only while it still names the file open as `fd`; a failure is ignored.
void remove_if_held(const char* path, int fd);

// Waits for the start of the next tick of the clock that the kernel keeps processes' start
// times in (the boot-time clock in ticks of sysconf(_SC_CLK_TCK), ProcStat::start_time), and
// returns that tick: a process started before the return has an earlier start time, one started
// after it this tick or a later one. A listing begins so (PosixListingFile::run).
ListingTime next_start_tick();

// The start time of the process behind the pidfd `pidfd` (its id `pid`), in those ticks,
// taken while the descriptor shows it still running, so that it is that process's and not a
// later one's with the same id; false when it has ended or cannot be read.
bool start_tick(int pidfd, std::uint32_t pid, std::uint64_t* tick);

// Waits until `fd` is ready for `events` (as poll takes them), again when interrupted: true when
// it is, false once `deadline` has passed or the wait fails. The time left is rounded up to
// whole milliseconds, so the wait never ends before the deadline.
bool ready_by(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Reads up to `size` bytes of `fd` into `buf`, again when interrupted: how many, 0 at the end
// of the data or at a read error.
std::size_t read_some(int fd, char* buf, std::size_t size);

// A ByteSource over `fd`, which it closes when destroyed; the second form ends its data after
// `limit` bytes, whatever the descriptor holds beyond them.
std::unique_ptr<ByteSource> source_of(int fd);
std::unique_ptr<ByteSource> source_of(int fd, std::uint64_t limit);

}  // namespace posix

class SystemPlatform final : public Platform {
 public:
  SystemPlatform();
  ~SystemPlatform() override;
  SystemPlatform(const SystemPlatform&) = delete;
  SystemPlatform& operator=(const SystemPlatform&) = delete;

  bool proc_mounted() override;
  void DosSleep(std::uint32_t ms) override;
  bool DosQueryPathInfo(const char* path) override;
  std::unique_ptr<ByteSource> open_shared_readonly(const char* path) override;
  std::unique_ptr<ListingFile> create_listing(const char* path) override;
  HENUM WinBeginEnumWindows(HWND parent) override;
  HWND WinGetNextWindow(HENUM henum) override;
  bool WinEndEnumWindows(HENUM henum) override;
  bool WinQueryWindowProcess(HWND hwnd, std::uint32_t* pid, std::uint32_t* tid) override;
  bool WinPostMsg(HWND hwnd, std::uint32_t msg, std::uintptr_t mp1, std::uintptr_t mp2) override;
  bool process_owner(std::uint32_t pid, std::uint32_t* uid) override;
  std::uint32_t user_id() override;
  std::uint32_t DosKillProcess(std::uint32_t action, std::uint32_t pid,
                               ListingTime listed) override;

 private:
  // The window enumeration open, if any, with the child process that holds its X connection;
  // letting it go ends the child (platform_x11.cpp).
  struct Windows;
  struct EndWindows {
    void operator()(Windows* windows) const;
  };
  std::unique_ptr<Windows, EndWindows> windows_;
};

}  // namespace faxreaper
