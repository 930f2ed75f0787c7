#include "bresenham.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace voxmill {

Bresenham::Bresenham(std::uint32_t dstsize, std::uint32_t srcsize)
    : dst_(srcsize == 0 ? 0 : dstsize),
      src_(srcsize),
      d_src2_(2 * static_cast<std::int64_t>(srcsize)),
      d_dst2_(2 * static_cast<std::int64_t>(dstsize)),
      average_(dstsize < srcsize) {
  // The error term is kept in 64 bits. For counts below 2^30 every value it takes is the one a
  // 32-bit term takes, so the result is the same; for larger counts twice a count no longer
  // fits 32 bits and a narrower term would overflow.
  if (dst_ == 0) {
    sum_ = 0;
  } else if (average_) {
    sum_ = -static_cast<std::int64_t>(srcsize);
    q_ = srcsize / dstsize;
    q_steps_ = static_cast<std::int64_t>(q_) * d_dst2_;
  } else {
    sum_ = -static_cast<std::int64_t>(dstsize);
    g_ = srcsize == 0 ? 0 : dstsize / srcsize - 1;
    g_steps_ = static_cast<std::int64_t>(g_ + 1) * d_src2_;
  }
}

bool Bresenham::step_average(const std::uint8_t* src, std::size_t n, std::size_t& used) {
  if (out_ == 0) {
    // Slot 0 is the first source sample; the runs begin with the second.
    if (n == 0) return false;
    buf_[held_++] = src[0];
    ++out_;
    used = 1;
  }
  // Stepping one source sample at a time, each step adds the sample to the run and d_dst2 to
  // the error term, and a run ends at the first step that brings it to 0 or above. The length
  // of each run is therefore known before its samples: the first run is the smallest k with
  // -srcsize + k * d_dst2 >= 0, and after every crossing the term lies in
  // [-d_src2, -d_src2 + d_dst2), so each later run is q = srcsize / dstsize samples, or q + 1
  // when q steps leave it below 0.
  while (out_ < dst_) {
    if (held_ >= kFlushAt) return true;
    if (!have_run_ && !first_run_) {
      // Runs that lie wholly in this piece, their look-ahead included, go without the
      // bookkeeping of a run cut by the end of a piece. The look-ahead then lies before the end
      // of the source, so it is never the stand-in.
      std::size_t held = held_;
      std::uint64_t out = out_;
      std::int64_t sum = sum_;
      const std::uint32_t q = q_;
      while (out < dst_ && held < kFlushAt && used + q + 2 <= n) {
        const std::uint32_t extra = sum + q_steps_ < 0 ? 1 : 0;
        const std::uint8_t* run = src + used;
        std::uint32_t m = 0;
        for (std::uint32_t i = 0; i < q; ++i) m += run[i];
        m += extra * run[q];
        const std::uint32_t len = q + extra;
        buf_[held++] = static_cast<std::uint8_t>((m + run[len]) / (len + 1));
        ++out;
        sum += static_cast<std::int64_t>(len) * d_dst2_ - d_src2_;
        used += len;
      }
      held_ = held;
      out_ = out;
      sum_ = sum;
      if (out_ == dst_ || held_ >= kFlushAt) continue;
    }
    if (!have_run_) {
      run_ = first_run_ ? static_cast<std::uint32_t>((src_ + d_dst2_ - 1) / d_dst2_)
                        : q_ + (sum_ + q_steps_ < 0 ? 1 : 0);
      first_run_ = false;
      have_run_ = true;
      taken_ = 0;
      m_ = 0;
    }
    if (taken_ < run_) {
      const std::size_t left = n - used;
      const std::uint32_t k =
          run_ - taken_ < left ? run_ - taken_ : static_cast<std::uint32_t>(left);
      std::uint32_t m = 0;
      for (std::uint32_t i = 0; i < k; ++i) m += src[used + i];
      m_ += m;
      used += k;
      taken_ += k;
      if (taken_ < run_) return false;
    }
    // The sample after the run is looked at, not taken: it is also the first of the next run.
    // Past the end of the source the last sample stands in.
    std::uint32_t ahead = 0;
    if (seen_ + used >= src_) {
      ahead = used > 0 ? src[used - 1] : last_;
    } else if (used < n) {
      ahead = src[used];
    } else {
      return false;
    }
    buf_[held_++] = static_cast<std::uint8_t>((m_ + ahead) / (run_ + 1));
    ++out_;
    sum_ += static_cast<std::int64_t>(run_) * d_dst2_ - d_src2_;
    have_run_ = false;
  }
  return false;
}

bool Bresenham::step_repeat(const std::uint8_t* src, std::size_t n, std::size_t& used) {
  // Before each slot the error term gains d_src2, and each crossing of 0 moves the source on by
  // one sample. Counted per source sample: the first gets slot 0, the second the slots before
  // the first crossing (found by stepping), and every later one the crossing slot and the run
  // after it, g or g + 1 slots (g = dstsize / srcsize - 1): after a crossing the term lies in
  // [-d_dst2, -d_dst2 + d_src2), and one comparison tells which.
  while (out_ < dst_) {
    if (held_ >= kFlushAt) return true;
    if (owed_ == 0 && g_ <= 6 && seen_ + used >= 2) {
      // Samples whose slots all fit before the end of the destination go as one 8-byte store
      // each (1 + g or 2 + g slots, at most 8), without the bookkeeping of a run cut short.
      std::size_t held = held_;
      std::uint64_t out = out_;
      std::int64_t sum = sum_;
      const std::uint64_t last_safe = dst_ >= 8 ? dst_ - 8 : 0;
      while (used < n && out <= last_safe && held < kFlushAt) {
        const std::uint32_t fill = g_ + (sum + g_steps_ < 0 ? 1 : 0);
        sum += static_cast<std::int64_t>(fill + 1) * d_src2_ - d_dst2_;
        const std::uint64_t word = 0x0101010101010101u * src[used++];
        std::memcpy(buf_ + held, &word, sizeof word);
        held += 1 + fill;
        out += 1 + fill;
      }
      const bool progress = out != out_;
      held_ = held;
      out_ = out;
      sum_ = sum;
      if (progress) continue;
    }
    if (owed_ == 0) {
      if (used == n) return false;
      const std::uint64_t p = seen_ + used;
      if (p == 0) {
        owed_ = 1;
      } else if (p == 1) {
        std::uint64_t first = 0;
        while (sum_ + static_cast<std::int64_t>(first + 1) * d_src2_ < 0) ++first;
        owed_ = first;
        sum_ += static_cast<std::int64_t>(first + 1) * d_src2_ - d_dst2_;
      } else {
        const std::uint32_t fill = g_ + (sum_ + g_steps_ < 0 ? 1 : 0);
        owed_ = std::uint64_t{1} + fill;
        sum_ += static_cast<std::int64_t>(fill + 1) * d_src2_ - d_dst2_;
      }
      cur_ = src[used++];
      continue;
    }
    const std::uint64_t left = dst_ - out_;
    if (owed_ <= 8 && owed_ <= left) {
      // Short runs go as one 8-byte store; buf_ has room for it below kFlushAt + 8.
      const std::uint64_t word = 0x0101010101010101u * cur_;
      std::memcpy(buf_ + held_, &word, sizeof word);
      held_ += owed_;
      out_ += owed_;
      owed_ = 0;
      continue;
    }
    const std::size_t k = std::min<std::uint64_t>({owed_, left, kPiece - held_});
    std::memset(buf_ + held_, cur_, k);
    held_ += k;
    out_ += k;
    owed_ -= k;
  }
  return false;
}

void bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
               std::uint32_t srcsize) {
  if (dstsize == 0 || srcsize == 0) return;
  Bresenham conv(dstsize, srcsize);
  std::size_t at = 0;
  auto into_block = [&](const std::uint8_t* p, std::size_t k) {
    std::memcpy(dstdata + at, p, k);
    at += k;
    return true;
  };
  conv.feed(srcdata, srcsize, into_block);
  conv.finish(into_block);
}

}  // namespace voxmill
