#include "rate_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bresenham.hpp"
#include "reference.hpp"

namespace {

using Samples = std::vector<std::uint8_t>;

// The tests' own check of the 65-bit products: an unsigned number of 128 bits, in two 64-bit
// halves, so that it builds on every target (32-bit ones have no __int128). Products of a Wide
// and a 64-bit factor, sums and differences with one, and comparisons are all the checks need;
// each wraps modulo 2^128.
struct Wide {
  std::uint64_t hi = 0;  // declared first: the defaulted comparison compares it first
  std::uint64_t lo = 0;

  constexpr Wide(std::uint64_t v) : lo(v) {}  // implicit, as the factors of the checks
  constexpr Wide(std::uint64_t h, std::uint64_t l) : hi(h), lo(l) {}
  constexpr auto operator<=>(const Wide&) const = default;

  friend constexpr Wide operator*(Wide a, std::uint64_t b) {
    // lo * b in four 32-bit products, then hi * b in the upper half.
    const std::uint64_t a0 = a.lo & 0xffffffffu, a1 = a.lo >> 32;
    const std::uint64_t b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return {a.hi * b + p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32),
            (mid << 32) | (p00 & 0xffffffffu)};
  }
  friend constexpr Wide operator+(Wide a, std::uint64_t b) {
    const std::uint64_t lo = a.lo + b;
    return {a.hi + (lo < b ? 1 : 0), lo};
  }
  friend constexpr Wide operator-(Wide a, std::uint64_t b) {
    return {a.hi - (a.lo < b ? 1 : 0), a.lo - b};
  }
  friend std::ostream& operator<<(std::ostream& os, const Wide& w) {
    return os << w.hi << " * 2^64 + " << w.lo;
  }
};
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};
// (2^64 - 1)^2 = 2^128 - 2^65 + 1, carries through every partial product.
static_assert(Wide{kMax64} * kMax64 == Wide{kMax64 - 1, 1});
static_assert(Wide{kMax64} + 1 == Wide{1, 0} && Wide{1, 0} - 1 == Wide{kMax64});
static_assert(Wide{3} * (std::uint64_t{1} << 63) == Wide{1, std::uint64_t{1} << 63});
static_assert(Wide{1, 0} > Wide{kMax64} && Wide{2} * 5 - 1 == Wide{9});

// The error term stepped slot by slot as the design does, recording which source samples each
// slot reads (before the rule for reads past the end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> stepped_windows(std::uint32_t d,
                                                                     std::uint32_t s) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> w;
  if (d == 0 || s == 0) return w;
  w.emplace_back(0, 1);
  std::uint64_t pos = 1;
  const std::int64_t d_src2 = 2 * std::int64_t{s};
  const std::int64_t d_dst2 = 2 * std::int64_t{d};
  if (d < s) {
    std::int64_t sum = -std::int64_t{s};
    std::uint64_t start = pos;
    while (w.size() < d) {
      ++pos;
      sum += d_dst2;
      if (sum >= 0) {
        sum -= d_src2;
        w.emplace_back(start, pos + 1);  // the run and its look-ahead
        start = pos;
      }
    }
  } else {
    std::int64_t sum = -std::int64_t{d};
    while (w.size() < d) {
      sum += d_src2;
      if (sum >= 0) {
        sum -= d_dst2;
        ++pos;
      }
      w.emplace_back(pos, pos + 1);
    }
  }
  return w;
}

Samples random_samples(std::size_t n, std::mt19937_64& rng) {
  Samples v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(rng());
  return v;
}

// Slots [i0, i1) rendered from a copy of exactly the window they need, so that the sanitizer
// build catches a read outside it.
Samples render_from_window(const voxmill::RateMap& map, std::uint64_t i0, std::uint64_t i1,
                           const Samples& src) {
  Samples out(i1 - i0);
  if (i0 == i1) return out;
  const std::uint64_t b = map.window_begin(i0);
  const std::uint64_t e = map.window_end(i1);
  const Samples window(src.begin() + static_cast<std::ptrdiff_t>(b),
                       src.begin() + static_cast<std::ptrdiff_t>(e));
  map.render(i0, i1, window.data(), b, window.size(), out.data());
  return out;
}

Samples whole(const Samples& src, std::uint32_t d) {
  Samples dst(d);
  voxmill::plain_bresenham(dst.data(), d, src.data(), static_cast<std::uint32_t>(src.size()));
  return dst;
}

// Every pair of small counts: the windows are the stepping's, every cut [i0, i1) renders what
// the stepping makes there.
TEST(RateMap, EveryPairOfSmallCountsAndEveryCut) {
  std::mt19937_64 rng(1);
  for (std::uint32_t s = 1; s <= 40; ++s) {
    const Samples src = random_samples(s, rng);
    for (std::uint32_t d = 1; d <= 40; ++d) {
      SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d));
      const voxmill::RateMap map(d, s);
      const auto windows = stepped_windows(d, s);
      for (std::uint64_t i = 0; i < d; ++i) {
        ASSERT_EQ(map.first_source(i), windows[i].first) << "slot " << i;
        ASSERT_EQ(map.end_source(i), windows[i].second) << "slot " << i;
      }
      const Samples expected = whole(src, d);
      for (std::uint64_t i0 = 0; i0 < d; ++i0) {
        for (std::uint64_t i1 = i0 + 1; i1 <= d; ++i1) {
          ASSERT_EQ(render_from_window(map, i0, i1, src),
                    Samples(expected.begin() + static_cast<std::ptrdiff_t>(i0),
                            expected.begin() + static_cast<std::ptrdiff_t>(i1)))
              << "slots " << i0 << " to " << i1;
        }
      }
    }
  }
}

// The program's rates each way (ten seconds), equal and co-prime counts, extreme ratios: the
// whole range and random cuts of it against the stepping.
TEST(RateMap, ProgramsRatesAndExtremeRatiosInRandomCuts) {
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      // {src, dst}
      {96000, 80000},  {80000, 96000},  {96000, 110250},  {110250, 96000}, {96000, 220500},
      {220500, 96000}, {96000, 441000}, {441000, 96000},  {96000, 480000}, {480000, 96000},
      {65521, 65521},  {99991, 100003}, {100003, 99991},  {2000000, 3},    {3, 2000000},
      {1, 100000},     {100000, 1},     {1000000, 999999}};
  std::mt19937_64 rng(9600);
  for (const auto& [s, d] : pairs) {
    SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d));
    const Samples src = random_samples(s, rng);
    const Samples expected = whole(src, d);
    const voxmill::RateMap map(d, s);
    Samples got;
    for (std::uint64_t i0 = 0; i0 < d;) {
      const std::uint64_t i1 = std::min<std::uint64_t>(d, i0 + 1 + rng() % 5000);
      const Samples part = render_from_window(map, i0, i1, src);
      got.insert(got.end(), part.begin(), part.end());
      i0 = i1;
    }
    ASSERT_EQ(got, expected);
  }
}

// Counts up to 2^32 - 1, where (2k - 1) s needs 65 bits: at random slots, the windows are the
// ones the error term defines (checked in 128 bits) and the slots their means.
TEST(RateMap, CountsNearTwoToTheThirtyTwo) {
  const std::uint32_t kMax = 0xFFFFFFFFu;
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      // {src, dst}
      {kMax, kMax}, {kMax, kMax - 1},  {kMax - 1, kMax},          {kMax, 9600},
      {9600, kMax}, {kMax, 974119601}, {974119601, kMax},         {kMax, 1},
      {1, kMax},    {kMax, 2},         {3000000000u, 653061224u}, {653061224u, 3000000000u}};
  std::mt19937_64 rng(4294967295u);
  // The sample at index j of a source too long to hold: a hash of j.
  auto at = [](std::uint64_t j) {
    return static_cast<std::uint8_t>((j * 0x9E3779B97F4A7C15u) >> 56);
  };
  for (const auto& [s, d] : pairs) {
    SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d));
    const voxmill::RateMap map(d, s);
    for (int trial = 0; trial < 200; ++trial) {
      // The last three slots, the first three, then random ones.
      const auto t = static_cast<std::uint64_t>(trial);
      std::uint64_t i = rng() % d;
      if (t < 3) i = d > t ? d - 1 - t : 0;
      if (t >= 3 && t < 6) i = std::min<std::uint64_t>(t - 3, d - 1);
      SCOPED_TRACE("slot " + std::to_string(i));
      const std::uint64_t f = map.first_source(i);
      const std::uint64_t e = map.end_source(i);
      if (i == 0) {
        ASSERT_EQ(f, 0u);
        ASSERT_EQ(e, 1u);
      } else if (d < s) {
        // n(k) = e - 2 is the least n with 2d n >= (2k - 1) s, and f - 1 is n(k - 1).
        const std::uint64_t n = e - 2;
        ASSERT_GE(Wide{2} * d * n, (Wide{2} * i - 1) * s);
        ASSERT_LT(Wide{2} * d * (n - 1), (Wide{2} * i - 1) * s);
        ASSERT_EQ(f, i == 1 ? 1 : map.end_source(i - 1) - 1);
      } else {
        // f - 1 crossings after i steps: 2d (f - 1) <= 2 s i + d < 2d f.
        ASSERT_EQ(e, f + 1);
        ASSERT_LE(Wide{2} * d * (f - 1), Wide{2} * s * i + d);
        ASSERT_LT(Wide{2} * s * i + d, Wide{2} * d * f);
      }
      if (e - f > (1u << 20)) continue;  // a run too long to hold here
      // Two slots from i on, from a window of the hashed source.
      const std::uint64_t i1 = std::min<std::uint64_t>(d, i + 2);
      const std::uint64_t b = map.window_begin(i);
      const std::uint64_t w_end = map.window_end(i1);
      if (w_end - b > (1u << 21)) continue;
      Samples window(w_end - b);
      for (std::uint64_t j = 0; j < window.size(); ++j) window[j] = at(b + j);
      Samples got(i1 - i);
      map.render(i, i1, window.data(), b, window.size(), got.data());
      std::uint64_t total = 0;
      for (std::uint64_t j = f; j < e; ++j) total += at(std::min<std::uint64_t>(j, s - 1));
      ASSERT_EQ(got[0], total / (e - f));
    }
  }
}

// Growing maps around 2^30 slots, where the sixteen-slot form gives way to the one that steps
// sample by sample: runs of a few hundred slots at random places, the first and the last ones
// included, from exactly their window, against the sample each slot reads by definition.
TEST(RateMap, GrowingMapsAroundTwoToTheThirtySlots) {
  const std::uint32_t kLimit = 1u << 30;
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      // {src, dst}
      {kLimit / 2 + 1, kLimit - 1}, {kLimit - 2, kLimit - 1}, {300000007u, kLimit},
      {1000000007u, kLimit + 1},    {233, kLimit - 1},        {kLimit - 1, kLimit - 1}};
  std::mt19937_64 rng(1u << 30);
  auto at = [](std::uint64_t j) {
    return static_cast<std::uint8_t>((j * 0x9E3779B97F4A7C15u) >> 56);
  };
  for (const auto& [s, d] : pairs) {
    SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d));
    const voxmill::RateMap map(d, s);
    for (int trial = 0; trial < 40; ++trial) {
      const std::uint64_t n = 1 + rng() % 400;
      std::uint64_t i = rng() % (d - n);
      if (trial == 0) i = 0;
      if (trial == 1) i = d - n;
      SCOPED_TRACE("slots from " + std::to_string(i));
      const std::uint64_t b = map.window_begin(i);
      const std::uint64_t w_end = map.window_end(i + n);
      Samples window(w_end - b);
      for (std::uint64_t j = 0; j < window.size(); ++j) window[j] = at(b + j);
      Samples got(n);
      map.render(i, i + n, window.data(), b, window.size(), got.data());
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t f = map.first_source(i + k);
        ASSERT_EQ(got[k], at(std::min<std::uint64_t>(f, s - 1))) << "slot " << i + k;
      }
    }
  }
}

TEST(RateMap, NoSourceMakesNoSlots) {
  const voxmill::RateMap map(100, 0);
  EXPECT_EQ(map.dstsize(), 0u);
}

}  // namespace
