// Exit statuses of voxmill.
#pragma once

namespace voxmill {

inline constexpr int kStatusOk = 0;        // a conversion of a valid type was attempted
inline constexpr int kStatusUsage = 1;     // wrong argument count, unknown ConvType, unusable rate
inline constexpr int kStatusCantOpen = 2;  // the source cannot be opened
inline constexpr int kStatusFailed = 3;    // out of memory, a read or a write failed

}  // namespace voxmill
