/*
 * Runs the converter and exits with its status.
 */
#include "common/std_streams.hpp"
#include "voxmill/driver.hpp"

int main(int argc, char** argv) {
  // Comes first, lest an opened file take descriptor 0, 1 or 2.
  std_streams::open_closed_on_dev_null();
  return voxmill::run(argc, argv);
}
