// SystemPlatform's lifetime. It is made with no window enumeration open; destroyed, it lets go
// of the one still open, and with it ends the child process that holds that enumeration's X
// connection (SystemPlatform::EndWindows, platform_x11.cpp): no child outlives the platform.
#include "platform_posix.hpp"

namespace faxreaper {

SystemPlatform::SystemPlatform() = default;

SystemPlatform::~SystemPlatform() = default;

}  // namespace faxreaper
