#include "voxmill/bresenham.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Samples = std::vector<std::uint8_t>;

// Exactly-sized blocks, so the sanitizer build catches any access outside them.
Samples convert(const Samples& src, std::uint32_t dstsize) {
  Samples dst(dstsize);
  voxmill::bresenham(dst.data(), dstsize, src.data(), static_cast<std::uint32_t>(src.size()));
  return dst;
}

Samples tens(std::size_t n) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(10 * i);
  return s;
}

struct Case {
  const char* name;
  Samples src;
  std::uint32_t dstsize;
  Samples expected;
};

TEST(Bresenham, KnownConversions) {
  const Case cases[] = {
      // x0, (x1 + x2) / 2, (x2 + x3 + x4) / 3, (x4 + x5 + x6) / 3, rounded down; x7 unused.
      {"halving", {0, 10, 21, 30, 45, 50, 61, 70}, 4, {0, 15, 32, 52}},
      // Runs of 1, 1, 1, 2, 1, 1, 1, 1, 2; the last look-ahead lies past the end, where the
      // last sample (110) stands in.
      {"six to five", tens(12), 10, {0, 15, 25, 35, 50, 65, 75, 85, 95, 106}},
      {"255 and 0 average to 127", {9, 255, 0}, 2, {9, 127}},
      {"one slot", {7, 1, 2, 3}, 1, {7}},
      {"one slot from one sample", {7}, 1, {7}},
      // Every step crosses zero: slot j takes x[j + 1], the last slot the last sample.
      {"equal counts", {1, 2, 3, 4, 5}, 5, {1, 3, 4, 5, 5}},
      // x0, x2, x2, x3, x3, then the last sample for the slots past the end.
      {"doubling", {1, 2, 3, 4}, 8, {1, 3, 3, 4, 4, 4, 4, 4}},
      {"one sample repeated", {42}, 5, {42, 42, 42, 42, 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.src, c.dstsize), c.expected);
  }
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The closed forms of the stepping, with the last sample standing in past the end.
Samples oracle(const Samples& src, std::uint32_t dstsize) {
  const std::uint64_t s = src.size();
  const std::uint64_t d = dstsize;
  auto at = [&](std::uint64_t i) { return src[i < s ? i : s - 1]; };
  Samples out(dstsize);
  out[0] = src[0];
  if (d < s) {
    std::uint64_t prev = 0;
    for (std::uint64_t k = 1; k < d; ++k) {
      const std::uint64_t n = ceil_div((2 * k - 1) * s, 2 * d);
      std::uint64_t sum = at(n + 1);
      for (std::uint64_t i = prev + 1; i <= n; ++i) sum += src[i];
      out[k] = static_cast<std::uint8_t>(sum / (n - prev + 1));
      prev = n;
    }
  } else {
    for (std::uint64_t j = 1; j < d; ++j) out[j] = at(1 + (2 * j * s + d) / (2 * d));
  }
  return out;
}

TEST(Bresenham, FollowsTheClosedFormsForEveryPairOfSmallCounts) {
  std::mt19937 rng(7);
  for (std::uint32_t srcsize = 1; srcsize <= 64; ++srcsize) {
    Samples src(srcsize);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng());
    for (std::uint32_t dstsize = 1; dstsize <= 64; ++dstsize) {
      SCOPED_TRACE(testing::Message() << srcsize << " to " << dstsize);
      ASSERT_EQ(convert(src, dstsize), oracle(src, dstsize));
    }
  }
}

TEST(Bresenham, FollowsTheClosedFormsAtTheLoadersRatios) {
  // 44100, 22050, 11025 and 8000 Hz to 9600 Hz, and 9600 Hz to common output rates.
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {44100, 9600}, {22050, 9600}, {11025, 9604}, {8000, 9600},
      {9600, 44100}, {9600, 8000},  {100000, 3},   {3, 100000}};
  std::mt19937 rng(11);
  for (const auto& [srcsize, dstsize] : pairs) {
    SCOPED_TRACE(testing::Message() << srcsize << " to " << dstsize);
    Samples src(srcsize);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(convert(src, dstsize), oracle(src, dstsize));
  }
}

}  // namespace
