// Work in progress: the schedule.
#include "faxreaper/watchdog.hpp"
namespace faxreaper {
int run(int, char**) { return 0; }
}  // namespace faxreaper
