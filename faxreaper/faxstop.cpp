// Work in progress: the lookup and the ending of the fax program.
#include "faxreaper/faxstop.hpp"
namespace faxreaper {
int stop_fax_program() { return 0; }
}  // namespace faxreaper
