// Work in progress: the top-level windows of the X display.
#include "faxreaper/platform.hpp"

namespace faxreaper {

struct SystemPlatform::Windows {};

SystemPlatform::SystemPlatform() = default;
SystemPlatform::~SystemPlatform() = default;

HENUM SystemPlatform::WinBeginEnumWindows(HWND) { return 0; }
HWND SystemPlatform::WinGetNextWindow(HENUM) { return 0; }
bool SystemPlatform::WinEndEnumWindows(HENUM) { return true; }
bool SystemPlatform::WinQueryWindowProcess(HWND, std::uint32_t*, std::uint32_t*) { return false; }
bool SystemPlatform::WinPostMsg(HWND, std::uint32_t, std::uintptr_t, std::uintptr_t) {
  return false;
}

}  // namespace faxreaper
