// The rate converter in closed form: which source samples each destination slot reads, and the
// slots of any range made from the samples they read, with no state carried from slot to slot.
// It makes exactly the slots of the stepping the design describes: an error term of Bresenham's
// line algorithm, averaging runs of samples with one sample of look-ahead when shrinking and
// repeating samples when growing (see bresenham.hpp for the streaming form built on it).
//
// With d destination slots and s source samples, every slot is the mean, rounded down, of the
// source samples [first_source(i), end_source(i)), where an index at or past s reads the last
// sample:
//   slot 0 reads sample 0 alone, in both directions;
//   shrinking (d < s), slot k >= 1 reads the run n(k-1) + 1 .. n(k) and the look-ahead n(k) + 1,
//     where n(0) = 0 and n(k) = ceil((2k - 1) s / 2d), the first count of samples that brings
//     the error term -s + 2d n - 2s (k - 1) to 0 or above;
//   growing (d >= s), slot j >= 1 reads sample 1 + floor((2 s j + d) / 2d) alone: the number
//     of crossings of 0 after j steps of 2s, from -d, with a step back of 2d at each, moves the
//     source on from sample 1. Only the last slots read past the end (up to sample s + 1).
// Both counts may be anything up to 2^32 - 1: the products of a count and a slot number, which
// need 65 bits, are taken apart into a quotient and a remainder of 64-bit ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

class RateMap {  // the same slots as Bresenham(dstsize, srcsize) produces, any slot on its own
 public:
  // A source of no samples makes no slots (dstsize is taken as 0).
  RateMap(std::uint32_t dstsize, std::uint32_t srcsize);

  std::uint32_t dstsize() const { return dst_; }
  bool averaging() const { return dst_ < src_; }

  // The first source index slot i reads, and one past the last it reads (look-ahead included),
  // before the rule that a read past the source's end takes its last sample. Both are
  // non-decreasing in i.
  std::uint64_t first_source(std::uint64_t i) const;
  std::uint64_t end_source(std::uint64_t i) const;

  // The source samples that slots [i0, i1) (not empty) need once that rule is applied: from
  // min(first_source(i0), srcsize - 1) to min(end_source(i1 - 1), srcsize).
  std::uint64_t window_begin(std::uint64_t i0) const;
  std::uint64_t window_end(std::uint64_t i1) const;

  // Slots [i0, i1) into out; src holds source samples [s0, s0 + count), which must cover
  // [window_begin(i0), window_end(i1)) (for every slot but those past the end, that is
  // [first_source(i0), min(end_source(i1 - 1), srcsize))); vectorised.
  void render(std::uint64_t i0, std::uint64_t i1, const std::uint8_t* src, std::uint64_t s0,
              std::size_t count, std::uint8_t* out) const;

  // The first slot at or after `from` that needs a source sample at or past `e` (rule
  // applied), or dstsize: slots [from, slots_by(from, e)) can be rendered from samples before e.
  std::uint64_t slots_by(std::uint64_t from, std::uint64_t e) const;

  // Slot i when the samples of its window before s0 are already summed up in `before`, and src
  // holds [s0, window_end(i + 1)): the slot whose window a stream's piece has cut.
  std::uint8_t render_rest(std::uint64_t i, std::uint64_t before, const std::uint8_t* src,
                           std::uint64_t s0) const;

  // The sum of the `n` samples at `p`, the kernel of the averaging's long runs.
  static std::uint64_t sum(const std::uint8_t* p, std::size_t n);

 private:
  // ceil((2k - 1) a / 2b), and the error term 2b result - (2k - 1) a it leaves, in [0, 2b).
  static void ceil_odd(std::uint64_t k, std::uint64_t a, std::uint64_t b, std::uint64_t& n,
                       std::uint64_t& e);
  // Shrinking: n(k), and the error term 2d n(k) - (2k - 1) s it leaves, in [0, 2d).
  void run_end(std::uint64_t k, std::uint64_t& n, std::uint64_t& e) const {
    ceil_odd(k, src_, dst_, n, e);
  }
  // Growing: the sample slot j >= 1 reads.
  std::uint64_t repeat_source(std::uint64_t j) const;

  void render_average(std::uint64_t i0, std::uint64_t i1, const std::uint8_t* src, std::uint64_t s0,
                      std::size_t count, std::uint8_t* out) const;
  void render_repeat(std::uint64_t i0, std::uint64_t i1, const std::uint8_t* src, std::uint64_t s0,
                     std::size_t count, std::uint8_t* out) const;

  std::uint32_t dst_;
  std::uint32_t src_;
  std::uint64_t q_;  // s / d and s % d
  std::uint64_t r_;
};

}  // namespace voxmill
