#include "voxmill/bresenham.hpp"

#include <cstdint>
#include <cstring>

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
    // Averaging. Stepping one source sample at a time, each step adds the sample to the run
    // and d_dst2 to `sum`, and a run ends at the first step that brings `sum` to 0 or above.
    // The length of each run is therefore known in advance, and the runs are summed without a
    // test per sample: the first run is the smallest k with -srcsize + k * d_dst2 >= 0, and
    // after every crossing `sum` lies in [-d_src2, -d_src2 + d_dst2), so each later run is
    // q = srcsize / dstsize samples, or q + 1 when q steps leave `sum` below 0.
    const std::uint32_t q = srcsize / dstsize;
    const std::int64_t q_steps = static_cast<std::int64_t>(q) * d_dst2;
    std::int64_t sum = -static_cast<std::int64_t>(srcsize);
    std::uint32_t pos = 1;  // the next source sample to take
    auto produce = [&](std::uint32_t m, std::uint32_t run) {
      // The sample at `pos` is looked at, not taken: it is also the first of the next run.
      const std::uint32_t ahead = srcdata[pos < srcsize ? pos : last];
      dstdata[out] = static_cast<std::uint8_t>((m + ahead) / (run + 1));
      ++out;
    };
    const auto first = static_cast<std::uint32_t>((srcsize + d_dst2 - 1) / d_dst2);
    std::uint32_t m = 0;
    for (std::uint32_t i = 0; i < first; ++i) m += srcdata[pos + i];
    pos += first;
    sum += static_cast<std::int64_t>(first) * d_dst2 - d_src2;
    produce(m, first);
    while (out < dstsize) {
      // q samples, then one more when q steps leave `sum` below 0; the extra sample is added
      // without a branch (it lies inside the block whenever it is taken).
      m = 0;
      for (std::uint32_t i = 0; i < q; ++i) m += srcdata[pos + i];
      const std::uint32_t extra = sum + q_steps < 0 ? 1 : 0;
      const std::uint32_t next = pos + q;
      m += extra * srcdata[next < srcsize ? next : last];
      const std::uint32_t run = q + extra;
      pos += run;
      sum += static_cast<std::int64_t>(run) * d_dst2 - d_src2;
      produce(m, run);
    }
    return;
  }

  // Repeating: before each slot `sum` gains d_src2, and each crossing of 0 moves the source
  // position on by one. The slots are filled one run per source position instead of one test
  // per slot: after a crossing `sum` lies in [-d_dst2, -d_dst2 + d_src2), so g or g + 1 slots
  // (g = dstsize / srcsize - 1) keep the position before the next crossing, and one comparison
  // tells which. The first run is found by stepping.
  std::int64_t sum = -static_cast<std::int64_t>(dstsize);
  std::uint32_t pos = 1;
  auto at = [&](std::uint32_t i) { return srcdata[i < srcsize ? i : last]; };
  // Fills `fill` slots with the sample at `pos`, then the crossing slot with the next one.
  auto run = [&](std::uint32_t fill) {
    const std::uint8_t v = at(pos);
    for (std::uint32_t i = 0; i < fill; ++i) dstdata[out + i] = v;
    out += fill;
    if (out == dstsize) return;
    sum += static_cast<std::int64_t>(fill + 1) * d_src2 - d_dst2;
    ++pos;
    dstdata[out++] = at(pos);
  };
  std::uint32_t first = 0;
  while (sum + static_cast<std::int64_t>(first + 1) * d_src2 < 0) ++first;
  run(first < dstsize - out ? first : dstsize - out);

  const std::uint32_t g = dstsize / srcsize - 1;
  const std::int64_t g_steps = static_cast<std::int64_t>(g + 1) * d_src2;
  const std::int64_t step_short = g_steps - d_dst2;
  const std::int64_t step_long = step_short + d_src2;
  // Runs of at most 8 slots are stored as one 8-byte word, without a test per slot, while the
  // word and the crossing slot lie well inside the destination and the position inside the
  // source; the rest goes slot-run by slot-run with every bound tested.
  if (g < 8 && dstsize > g + 10) {
    const std::uint32_t wide_end = dstsize - (g + 10);
    while (out < wide_end && pos + 1 < srcsize) {
      const bool longer = sum + g_steps < 0;
      std::uint64_t word = 0x0101010101010101u * srcdata[pos];
      std::memcpy(dstdata + out, &word, sizeof word);
      out += g + (longer ? 1 : 0);
      sum += longer ? step_long : step_short;
      ++pos;
      dstdata[out++] = srcdata[pos];
    }
  }
  while (out < dstsize) {
    const std::uint32_t fill = g + (sum + g_steps < 0 ? 1 : 0);
    run(fill < dstsize - out ? fill : dstsize - out);
  }
}

}  // namespace voxmill
