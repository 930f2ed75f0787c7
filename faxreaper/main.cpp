#include "common/std_streams.hpp"
#include "faxreaper/watchdog.hpp"

int main(int argc, char** argv) {
  std_streams::open_closed_on_dev_null();
  return faxreaper::run(argc, argv);
}
