// Work in progress: running the listing command without a shell, and the kill.
#include "faxreaper/platform.hpp"

namespace faxreaper {

void SystemPlatform::run_command(const char*) {}

std::uint32_t SystemPlatform::DosKillProcess(std::uint32_t, std::uint32_t) {
  return ERROR_INVALID_PROCID;
}

}  // namespace faxreaper
