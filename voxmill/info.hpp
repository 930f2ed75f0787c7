// `voxmill --info FILE`: what a file holds and whether voxmill would convert it, told without
// converting anything, in lines a script can read (the form is in voxmill(1), INFO).
#pragma once

#include <string>

namespace voxmill {

// Prints what `path` ("-" for standard input) holds: for a voice file its code size, number of
// codes, duration and header fields; for a WAV file its rate, channels, bits, frames and
// duration, and whether the loader would take it (without --best, or only with it), with the
// message the conversion would print; for any other file one line that says so and what it
// begins with. Returns kStatusOk when the file could be read, kStatusCantOpen when it cannot be
// opened and kStatusFailed when it cannot be read (a directory, a FIFO, a read error), after a
// line that says so, or when the answer cannot be written to standard output (closed at start,
// a full disk), after kInfoCantWrite on standard error.
int print_info(const std::string& path);

}  // namespace voxmill
