#include "voxmill/bresenham.hpp"

#include <cstdint>

namespace voxmill {

void bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
               std::uint32_t srcsize) {
  if (dstsize == 0 || srcsize == 0) return;
  dstdata[0] = srcdata[0];
  if (dstsize == 1) return;

  // The error term is kept in 64 bits. For counts below 2^30 every value it takes is the one a
  // 32-bit term takes, so the result is the same; for larger counts twice a count no longer
  // fits 32 bits and a narrower term would overflow.
  const std::int64_t d_src2 = 2 * static_cast<std::int64_t>(srcsize);
  const std::int64_t d_dst2 = 2 * static_cast<std::int64_t>(dstsize);
  // The stepping asks for a sample at index srcsize or beyond in two places (the look-ahead of
  // the last average, the last slots when repeating); the last sample stands in, so nothing
  // outside the block is read.
  const std::uint32_t last = srcsize - 1;
  std::uint32_t out = 1;

  if (static_cast<std::int64_t>(dstsize) < static_cast<std::int64_t>(srcsize)) {
    std::int64_t sum = -static_cast<std::int64_t>(srcsize);
    std::uint32_t m = 0;
    std::uint32_t m_cnt = 0;
    std::uint32_t pos = 1;
    for (;;) {
      m += srcdata[pos];
      ++pos;
      ++m_cnt;
      sum += d_dst2;
      if (sum >= 0) {
        sum -= d_src2;
        // The sample at `pos` is looked at, not taken: it is also the first of the next run.
        const std::uint32_t ahead = srcdata[pos < srcsize ? pos : last];
        dstdata[out] = static_cast<std::uint8_t>((m + ahead) / (m_cnt + 1));
        m = 0;
        m_cnt = 0;
        if (++out == dstsize) return;
      }
    }
  }

  std::int64_t sum = -static_cast<std::int64_t>(dstsize);
  std::uint32_t pos = 1;
  for (; out < dstsize; ++out) {
    sum += d_src2;
    if (sum >= 0) {
      sum -= d_dst2;
      ++pos;
    }
    dstdata[out] = srcdata[pos < srcsize ? pos : last];
  }
}

}  // namespace voxmill
