// voxmill's entry point: the standard streams made safe to use, then the driver.
#include "driver.hpp"
#include "std_streams.hpp"

int main(int argc, char** argv) {
  // Comes first, lest an opened file take descriptor 0, 1 or 2.
  std_streams::open_closed_on_dev_null();
  return voxmill::run(argc, argv);
}
