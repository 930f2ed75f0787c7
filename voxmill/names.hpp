// Destination names: how DstFile becomes the name of the file written.
#pragma once

#include <string>

namespace voxmill {

// Gives the destination name `fn` the extension `ex` (with its dot), in place: the file-name part
// after the last '/' is upper-cased (a-z only) and cut at its first dot, then `ex` is appended.
// The directory part stays as typed, so a dot in a directory name never moves the output.
// Returns `fn`.
std::string& make_ext(std::string& fn, const char* ex);

// The name that stands for standard input as SrcFile and for standard output as DstFile; it is
// never rewritten. A file of that name is reached as "./-".
inline constexpr const char* kStandardStream = "-";
inline bool is_standard_stream(const std::string& name) { return name == kStandardStream; }

inline constexpr const char* kZvdExt = ".ZVD";
inline constexpr const char* kWavExt = ".WAV";

}  // namespace voxmill
