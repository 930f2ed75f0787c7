// The sample-rate converter: fills `dstsize` samples from `srcsize` samples by the error term of
// Bresenham's line algorithm, averaging (with one sample of look-ahead) when shrinking and
// repeating when growing. Both counts must be at least 1 and below 2^30; `dstdata` holds
// `dstsize` bytes and `srcdata` `srcsize` bytes. Nothing outside the two blocks is touched.
#pragma once

#include <cstdint>

namespace voxmill {

void bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
               std::uint32_t srcsize);

}  // namespace voxmill
