// The ending of the fax program alone, as the watchdog carries it out once its log is quiet:
// stop_fax_program on the system's platform, its 5-second wait cut to one second. It prints what
// the watchdog prints and exits with stop_fax_program's result. The tests run it where the
// watchdog itself cannot be put in under a minute, such as inside a PID namespace of its own.
#include "faxreaper/faxstop.hpp"
#include "tests/support/short_waits.hpp"

int main() {
  testsupport::ShortWaits sys(1000);
  return faxreaper::stop_fax_program(sys);
}
