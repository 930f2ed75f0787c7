// Exit statuses of voxmill.
#pragma once

namespace voxmill {

inline constexpr int kStatusOk = 0;        // the output file was written whole
inline constexpr int kStatusUsage = 1;     // wrong argument count, unknown ConvType, unusable rate
inline constexpr int kStatusCantOpen = 2;  // the source cannot be opened
inline constexpr int kStatusFailed = 3;    // out of memory, a read or a write failed
// Nothing was converted: the source was refused (its header, its compression, a count too
// large) or held nothing to convert.
inline constexpr int kStatusRefused = 4;
// The destination cannot be created, or it is the source itself.
inline constexpr int kStatusCantCreate = 5;
// The output is complete and in place, but the rename could not be forced to disk: a power
// failure may still bring back the file it replaced.
inline constexpr int kStatusUnflushed = 6;

}  // namespace voxmill
