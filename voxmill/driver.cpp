// Work in progress: replaced by the driver.
#include "voxmill/driver.hpp"
namespace voxmill {
int run(int, char**) { return 0; }
}  // namespace voxmill
