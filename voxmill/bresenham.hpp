// The sample-rate converter: fills `dstsize` samples from `srcsize` samples by the error term of
// Bresenham's line algorithm, averaging (with one sample of look-ahead) when shrinking and
// repeating when growing. Both counts may be anything from 1 to 2^32 - 1 (the error term is
// 64-bit, and no position passes srcsize or dstsize); when shrinking, srcsize / dstsize must
// stay below 2^24, so that the sum of one run of samples fits 32 bits. `dstdata` holds
// `dstsize` bytes and `srcdata` `srcsize` bytes. Nothing outside the two blocks is touched.
#pragma once

#include <cstdint>

namespace voxmill {

void bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
               std::uint32_t srcsize);

}  // namespace voxmill
