// The system's platform with its waits cut short, for the tests that run the watchdog's steps
// against real processes, files and X servers: every wait is recorded and lasts at most
// `max_ms`. Everything else is the system's own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform_posix.hpp"

namespace testsupport {

class ShortWaits : public faxreaper::Platform {
 public:
  explicit ShortWaits(std::uint32_t max_ms) : max_ms_(max_ms) {}

  std::vector<std::uint32_t> sleeps;  // as asked

  bool proc_mounted() override { return sys_.proc_mounted(); }
  void DosSleep(std::uint32_t ms) override {
    sleeps.push_back(ms);
    sys_.DosSleep(std::min(ms, max_ms_));
  }
  bool DosQueryPathInfo(const char* path) override { return sys_.DosQueryPathInfo(path); }
  std::unique_ptr<faxreaper::ByteSource> open_shared_readonly(const char* path) override {
    return sys_.open_shared_readonly(path);
  }
  std::unique_ptr<faxreaper::ListingFile> create_listing(const char* path) override {
    return sys_.create_listing(path);
  }
  faxreaper::HENUM WinBeginEnumWindows(faxreaper::HWND parent) override {
    return sys_.WinBeginEnumWindows(parent);
  }
  faxreaper::HWND WinGetNextWindow(faxreaper::HENUM henum) override {
    return sys_.WinGetNextWindow(henum);
  }
  bool WinEndEnumWindows(faxreaper::HENUM henum) override { return sys_.WinEndEnumWindows(henum); }
  bool WinQueryWindowProcess(faxreaper::HWND hwnd, std::uint32_t* pid,
                             std::uint32_t* tid) override {
    return sys_.WinQueryWindowProcess(hwnd, pid, tid);
  }
  bool WinPostMsg(faxreaper::HWND hwnd, std::uint32_t msg, std::uintptr_t mp1,
                  std::uintptr_t mp2) override {
    return sys_.WinPostMsg(hwnd, msg, mp1, mp2);
  }
  bool process_owner(std::uint32_t pid, std::uint32_t* uid) override {
    return sys_.process_owner(pid, uid);
  }
  std::uint32_t user_id() override { return sys_.user_id(); }
  std::uint32_t DosKillProcess(std::uint32_t action, std::uint32_t pid,
                               faxreaper::ListingTime listed) override {
    return sys_.DosKillProcess(action, pid, listed);
  }

 private:
  std::uint32_t max_ms_;
  faxreaper::SystemPlatform sys_;
};

}  // namespace testsupport
