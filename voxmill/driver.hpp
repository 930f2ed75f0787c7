// The command line of voxmill: banner, usage, arguments, WAVSAMPLERATE and the dispatch to the
// loader and encoder (WAV to voice file) or the decoder (voice file to WAV).
#pragma once

#include <string>

namespace voxmill {

inline constexpr const char* kVersion = "0.00c, May 27 1997";

// Runs one conversion as the program does and returns its exit status. `main` only calls this.
int run(int argc, char** argv);

// Gives the destination name `fn` the extension `ex` (with its dot), in place: the file-name part
// after the last '/' is upper-cased (a-z only) and cut at its first dot, then `ex` is appended.
// The directory part stays as typed, so a dot in a directory name never moves the output.
// Returns `fn`.
std::string& make_ext(std::string& fn, const char* ex);

}  // namespace voxmill
