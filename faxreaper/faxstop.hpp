// Finding the fax program in the process listing and ending it.
#pragma once

namespace faxreaper {

// Asks the fax program's first top-level window to quit, waits 5 seconds, and kills the program
// if it is still listed. Returns 1 when it was killed, or when it was gone after a quit request
// had been posted; 0 otherwise.
int stop_fax_program();

}  // namespace faxreaper
