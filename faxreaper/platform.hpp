// The services of the operating system that faxreaper needs, under the names of the OS/2 calls
// the program was designed around. The logic (the schedule, the log scanner, the lookup and
// ending of the fax program) is given a Platform and reaches the system only through it; the
// system's own implementation is SystemPlatform (platform_posix.hpp), and the unit tests give
// an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace faxreaper {

using HWND = std::uint32_t;   // a top-level window; 0 is none
using HENUM = std::uint32_t;  // an enumeration of windows; 0 is none

inline constexpr HWND HWND_DESKTOP = 1;
inline constexpr std::uint32_t WM_QUIT = 0x002A;
inline constexpr std::uint32_t DKP_PROCESS = 1;  // the process alone, not its descendants

// Return codes of DosKillProcess.
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_ZOMBIE_PROCESS = 217;
inline constexpr std::uint32_t ERROR_INVALID_PROCID = 303;
inline constexpr std::uint32_t ERROR_TIMEOUT = 640;  // the process did not end when killed

// How long the kill waits for the process to end after SIGTERM, and again after SIGKILL.
inline constexpr std::uint32_t kKillGraceMs = 2000;

// When a process listing began, on the clock that the system keeps the processes' start times
// in: every process the listing names was already there, started before it. The listing gives
// it out with the ids it names (ListingFile::began), and the kill is handed it with the id
// (Platform::DosKillProcess): the id alone may have passed to a new process since the listing,
// and that process must never be the one signalled.
struct ListingTime {
  std::uint64_t tick = 0;  // 0: no listing; the kill then holds the process to no time
};

// The bytes of a file the platform has opened for reading. The file is closed when the source
// is destroyed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Stores up to `size` bytes of the data at `buf` and returns how many; 0 when the data has
  // ended. A read error ends the data.
  virtual std::size_t read(char* buf, std::size_t size) = 0;
};

// The process listing file that one lookup has created for itself (Platform::create_listing).
// Destroying it closes the file; the name stays until remove().
class ListingFile : public ByteSource {
 public:
  // Carries out a command line of the form "PROGRAM ARGS... > FILE" without a shell, this file
  // as the program's standard output, and waits for it; see platform_process.cpp for how the
  // program is found. Afterwards the file reads from its start: what the program wrote. True
  // when the program was found, started and ended with exit status 0.
  virtual bool run(const char* cmdline) = 0;

  // When the latest run began (ListingTime{} before the first): the moment that the processes
  // its listing names are to be killed by.
  virtual ListingTime began() const = 0;

  // Removes the file's name, but only while it still names this file; a failure is ignored.
  virtual void remove() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // True when the process file system (/proc) is there, which the log's open, the listing and
  // the kill all read: without it (a chroot or a container that lacks it) no log can be read
  // and no process listed or ended, so the watchdog asks once, before anything else.
  virtual bool proc_mounted() = 0;

  // Waits at least `ms` milliseconds.
  virtual void DosSleep(std::uint32_t ms) = 0;

  // True when `path` names an existing file or directory; any failure of the query is false.
  virtual bool DosQueryPathInfo(const char* path) = 0;

  // Opens an existing regular file or FIFO for reading only, never creating it and without
  // taking any lock or denying other programs anything. Anything else (a directory, a device, a
  // socket) is refused. A FIFO gives what it holds at the open, a regular file no more than its
  // size at the open: what is written behind that meanwhile is not read. nullptr when it cannot
  // be read.
  virtual std::unique_ptr<ByteSource> open_shared_readonly(const char* path) = 0;

  // Creates the process listing file `path` for this run alone: an entry already standing under
  // the name that belongs to this (real) user, root included, is removed first unless it is a
  // directory; anybody else's stays, and the creation then fails. Then the
  // name is created anew, exclusively, never through a symbolic link, owner-only. nullptr when
  // the name cannot be had that way.
  virtual std::unique_ptr<ListingFile> create_listing(const char* path) = 0;

  // Enumeration of the top-level windows (the children of HWND_DESKTOP).
  virtual HENUM WinBeginEnumWindows(HWND parent) = 0;
  virtual HWND WinGetNextWindow(HENUM henum) = 0;  // 0 when none is left
  virtual bool WinEndEnumWindows(HENUM henum) = 0;

  // The id of the process that owns `hwnd`; false when it cannot be told.
  virtual bool WinQueryWindowProcess(HWND hwnd, std::uint32_t* pid, std::uint32_t* tid) = 0;

  // Places a message in the window's queue. WM_QUIT is delivered as the polite request to close.
  virtual bool WinPostMsg(HWND hwnd, std::uint32_t msg, std::uintptr_t mp1, std::uintptr_t mp2) = 0;

  // The real user id of the owner of process `pid`; false when it cannot be told (the process
  // has ended, say).
  virtual bool process_owner(std::uint32_t pid, std::uint32_t* uid) = 0;

  // The real user id of this program.
  virtual std::uint32_t user_id() = 0;

  // Ends process `pid` (DKP_PROCESS: that process alone): SIGTERM, up to kKillGraceMs for it to
  // end, then SIGKILL and as long again. NO_ERROR only once the process has ended; otherwise an
  // OS/2 error code (ERROR_TIMEOUT when it is still there after both). The process is the one
  // that the listing begun at `listed` named: one that has taken its id since then is not
  // signalled, and the id counts as vanished (ERROR_INVALID_PROCID).
  virtual std::uint32_t DosKillProcess(std::uint32_t action, std::uint32_t pid,
                                       ListingTime listed) = 0;
};

}  // namespace faxreaper
