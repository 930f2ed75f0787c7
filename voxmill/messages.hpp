// The messages that several parts of voxmill print, each written once. Each opens its line.
#pragma once

namespace voxmill {

// With the file's name: the source or destination cannot be opened, the source cannot be read
// whole, the output cannot be written completely.
inline constexpr const char* kCantOpen = "\nCan't open \"%s\".";
inline constexpr const char* kCantRead = "\nCan't read \"%s\".";
inline constexpr const char* kCantWrite = "\nCan't write \"%s\".";
inline constexpr const char* kOutOfMemory = "\nOut of memory.";
// Continues "Converting NAME" with the destination name.
inline constexpr const char* kTo = " to %s";

}  // namespace voxmill
