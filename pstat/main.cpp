/*
 * Passes the lister's status out as the exit status.
 */
#include "pstat.hpp"
#include "std_streams.hpp"

int main(int argc, char** argv) {
  // Comes first, or run's opens in /proc could take a closed descriptor 1.
  std_streams::open_closed_on_dev_null();
  return pstat::run(argc, argv);
}
