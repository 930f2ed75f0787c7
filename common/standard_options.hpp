// The two options that every program answers as the GNU conventions have them: "--help" and
// "--version", each recognised only as the one and only argument. Any other argument list is the
// program's own, so `faxreaper ./--help` is still a log path.
#pragma once

namespace standard_options {

enum class Option { kNone, kHelp, kVersion };

Option find(int argc, char** argv);

// Prints the GNU version text: "NAME (PACKAGE) VERSION" for the project that built the program,
// then its copyright line, its licence and that there is no warranty.
void print_version(const char* name);

}  // namespace standard_options
