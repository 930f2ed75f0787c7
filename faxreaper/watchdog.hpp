// The watchdog's schedule: waits, existence tests, readings of the fax log, and the ending of
// the fax program after two quiet readings in a row.
#pragma once

namespace faxreaper {

// Runs the watchdog as the program does and returns its exit status. `main` only calls this.
int run(int argc, char** argv);

}  // namespace faxreaper
