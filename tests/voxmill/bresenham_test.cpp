#include "bresenham.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference.hpp"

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

// The converter against its error term stepped one slot at a time, on random counts: ratios
// around the program's own (44100 -> 9600, 9600 -> 44100), near-equal counts, single samples,
// and ratios far beyond, where a run no longer fits a machine word.
TEST(Bresenham, MatchesTheStepwiseForm) {
  struct Range {
    const char* name;
    std::uint32_t src_lo, src_hi, dst_lo, dst_hi;
  };
  const Range ranges[] = {
      {"tiny", 1, 12, 1, 12},
      {"small, any ratio", 1, 400, 1, 400},
      {"shrinking by about 4.6", 4000, 5000, 850, 1100},
      {"growing by about 4.6", 850, 1100, 4000, 5000},
      {"growing by 8 to 40", 10, 60, 400, 2400},
      {"shrinking by 8 to 40", 400, 2400, 10, 60},
      {"near-equal", 1000, 1003, 998, 1005},
  };
  std::mt19937_64 rng(9600);
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    for (int trial = 0; trial < 300; ++trial) {
      const auto srcsize = static_cast<std::uint32_t>(r.src_lo + rng() % (r.src_hi - r.src_lo + 1));
      const auto dstsize = static_cast<std::uint32_t>(r.dst_lo + rng() % (r.dst_hi - r.dst_lo + 1));
      SCOPED_TRACE(std::to_string(srcsize) + " -> " + std::to_string(dstsize));
      Samples src(srcsize);
      for (auto& x : src) x = static_cast<std::uint8_t>(rng());
      // One guard byte after each destination catches a write past its end.
      Samples expected(dstsize + 1, 0xA5);
      Samples got(dstsize + 1, 0xA5);
      voxmill::plain_bresenham(expected.data(), dstsize, src.data(), srcsize);
      voxmill::bresenham(got.data(), dstsize, src.data(), srcsize);
      ASSERT_EQ(expected, got);
    }
  }
}

// Ten seconds each way, as the loader and the decoder call it, and the large-ratio extremes.
TEST(Bresenham, MatchesTheStepwiseFormAtTheProgramsRates) {
  const struct {
    std::uint32_t srcsize, dstsize;
  } cases[] = {{441000, 96000}, {96000, 441000}, {110250, 96040},
               {96000, 480000}, {2000000, 3},    {3, 2000000}};
  std::mt19937_64 rng(44100);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.srcsize) + " -> " + std::to_string(c.dstsize));
    Samples src(c.srcsize);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng());
    Samples expected(c.dstsize + 1, 0x5A);
    Samples got(c.dstsize + 1, 0x5A);
    voxmill::plain_bresenham(expected.data(), c.dstsize, src.data(), c.srcsize);
    voxmill::bresenham(got.data(), c.dstsize, src.data(), c.srcsize);
    ASSERT_EQ(expected, got);
  }
}

// The pipeline feeds the converter chunk by chunk: any cut of the source, down to single
// samples and empty pieces, gives what the whole block gives, in pieces of at most kPiece.
TEST(Bresenham, PiecesOfAnySizeGiveTheWholeResult) {
  const struct {
    std::uint32_t srcsize, dstsize;
  } cases[] = {{1, 1},           {1, 7},           {7, 1},          {5, 5},
               {441, 96},        {96, 441},        {300000, 65},    {65, 300000},
               {200000, 200003}, {200003, 200000}, {441000, 96000}, {96000, 441000}};
  std::mt19937_64 rng(17);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.srcsize) + " -> " + std::to_string(c.dstsize));
    Samples src(c.srcsize);
    for (auto& x : src) x = static_cast<std::uint8_t>(rng());
    Samples expected(c.dstsize);
    voxmill::plain_bresenham(expected.data(), c.dstsize, src.data(), c.srcsize);
    for (int cut = 0; cut < 4; ++cut) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      voxmill::Bresenham conv(c.dstsize, c.srcsize);
      Samples got;
      bool small_pieces = true;
      auto sink = [&](const std::uint8_t* p, std::size_t n) {
        small_pieces = small_pieces && n > 0 && n <= voxmill::kPiece;
        got.insert(got.end(), p, p + n);
        return true;
      };
      for (std::size_t at = 0; at < src.size();) {
        const std::size_t most = cut == 0 ? 1 : cut == 1 ? 3 : cut == 2 ? 4096 : 70000;
        const std::size_t n = std::min<std::size_t>(rng() % (most + 1), src.size() - at);
        ASSERT_TRUE(conv.feed(src.data() + at, n, sink));
        at += n;
      }
      ASSERT_TRUE(conv.finish(sink));
      EXPECT_TRUE(small_pieces);
      ASSERT_EQ(got, expected);
    }
  }
}

// A sink that stops the stream stops the converter: nothing more is handed over.
TEST(Bresenham, StopsWhenTheSinkRefuses) {
  Samples src(100000, 7);
  voxmill::Bresenham conv(400000, 100000);
  int calls = 0;
  auto sink = [&](const std::uint8_t*, std::size_t) { return ++calls < 2; };
  EXPECT_FALSE(conv.feed(src.data(), src.size(), sink));
  EXPECT_EQ(calls, 2);
}

}  // namespace
