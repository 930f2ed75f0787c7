/*
 * Settles the standard streams before the platform can open descriptors, then runs faxreaper.
 */
#include "platform_posix.hpp"
#include "std_streams.hpp"
#include "watchdog.hpp"

int main(int argc, char** argv) {
  std_streams::open_closed_on_dev_null();
  faxreaper::SystemPlatform sys;
  return faxreaper::run(sys, argc, argv);
}
