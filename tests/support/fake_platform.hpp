// An in-memory platform for the unit tests of faxreaper's logic, after ninja's
// VirtualFileSystem: files, processes, windows, a clock and the listing command are all made up
// by the test, nothing reaches the machine, and every call is recorded for the test to assert
// on. It implements faxreaper::Platform from scratch: a service a test does not set up behaves
// as an empty system would (no file, no window, no process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform.hpp"

namespace testsupport {

class FakePlatform : public faxreaper::Platform {
 public:
  // The user this program runs as, and an owner for processes whose owner cannot be told.
  static constexpr std::uint32_t kUser = 1000;
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;

  struct Window {
    faxreaper::HWND hwnd;
    bool known;  // WinQueryWindowProcess succeeds
    std::uint32_t owner;
  };

  // --- The file system: names and the bytes under them. ---

  // Puts a file of `bytes` under `path`, replacing whatever stood there (a new file, as a
  // writer that removes and recreates it makes: a listing file still open stays the old one).
  void write_file(const std::string& path, const std::string& bytes);
  // Puts a directory under `path`: it exists, and cannot be opened as a log.
  void make_directory(const std::string& path);
  // Makes the file at `path` exist but fail to open (held with exclusive sharing, a device).
  void refuse_open(const std::string& path, bool refuse = true);
  void remove_file(const std::string& path);
  bool exists(const std::string& path) const;
  std::string file_text(const std::string& path) const;

  // The log, as a byte source, comes in reads of at most this many bytes (0: as many as asked).
  std::size_t read_size = 0;

  // --- The listing command and the processes. ---

  // What each run of the listing command writes into the listing file, one per lookup; the last
  // is repeated. None: it writes nothing.
  std::vector<std::string> listings;
  // The lookup (counted from 0) whose listing cannot be made, or -1: at it the listing file
  // cannot be created, or with `command_fails` the command runs and fails.
  int failing_lookup = -1;
  bool command_fails = false;
  // Called when the listing command runs, before it writes: a test may change the file system.
  std::function<void(FakePlatform&)> on_command;
  // The owners of listed processes that are not the user's; kUnknown: cannot be told.
  std::map<std::uint32_t, std::uint32_t> owners;
  std::uint32_t kill_result = faxreaper::NO_ERROR;

  // --- The windows, in enumeration order. ---
  std::vector<Window> windows;

  // --- The system: false stands for one without /proc. ---
  bool proc = true;

  // --- The clock: DosSleep advances it at once and then calls on_sleep. ---
  std::uint64_t now_ms = 0;
  std::function<void(FakePlatform&, std::uint32_t ms)> on_sleep;

  // --- What was asked. ---
  // Every call, in order, as "Name argument...": "DosSleep 5000", "DosQueryPathInfo fax.log",
  // "open fax.log", "create_listing $$$$$$$$.$$$", "run PSTAT /C > $$$$$$$$.$$$",
  // "remove $$$$$$$$.$$$", "WinBeginEnumWindows 1", "WinGetNextWindow", "WinEndEnumWindows",
  // "WinQueryWindowProcess 6", "WinPostMsg 6 42 0 0", "process_owner 66", "user_id",
  // "DosKillProcess 1 66", "proc_mounted".
  std::vector<std::string> calls;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::string> commands;
  std::vector<faxreaper::HWND> posted;  // WM_QUIT, 0, 0 during the enumeration, and nothing else
  std::vector<std::uint32_t> killed;
  // The listing each kill was held to: the lookups' listings begin at 1, 2, 3, ... in order.
  std::vector<std::uint64_t> killed_listed;
  bool enumerating = false;
  // The calls whose name is `name`.
  std::size_t count(const std::string& name) const;

  bool proc_mounted() override;
  void DosSleep(std::uint32_t ms) override;
  bool DosQueryPathInfo(const char* path) override;
  std::unique_ptr<faxreaper::ByteSource> open_shared_readonly(const char* path) override;
  std::unique_ptr<faxreaper::ListingFile> create_listing(const char* path) override;
  faxreaper::HENUM WinBeginEnumWindows(faxreaper::HWND parent) override;
  faxreaper::HWND WinGetNextWindow(faxreaper::HENUM henum) override;
  bool WinEndEnumWindows(faxreaper::HENUM henum) override;
  bool WinQueryWindowProcess(faxreaper::HWND hwnd, std::uint32_t* pid, std::uint32_t* tid) override;
  bool WinPostMsg(faxreaper::HWND hwnd, std::uint32_t msg, std::uintptr_t mp1,
                  std::uintptr_t mp2) override;
  bool process_owner(std::uint32_t pid, std::uint32_t* uid) override;
  std::uint32_t user_id() override;
  std::uint32_t DosKillProcess(std::uint32_t action, std::uint32_t pid,
                               faxreaper::ListingTime listed) override;

 private:
  struct Entry {
    std::shared_ptr<std::string> bytes;  // null: a directory
    bool refused = false;
  };
  class Listing;

  std::map<std::string, Entry> files_;
  static constexpr faxreaper::HENUM kHenum = 7;
  std::size_t next_window_ = 0;
  int lookups_ = 0;
};

// A byte source over `bytes`, given out in reads of at most `chunk` bytes (0: as many as asked).
std::unique_ptr<faxreaper::ByteSource> memory_source(std::string bytes, std::size_t chunk = 0);

}  // namespace testsupport
