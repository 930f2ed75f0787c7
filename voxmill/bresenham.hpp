// The sample-rate converter: makes `dstsize` samples of `srcsize` by the error term of
// Bresenham's line algorithm, averaging (with one sample of look-ahead) when shrinking and
// repeating when growing.
//
// It works as a stream: the source samples arrive in pieces of any size, and each destination
// sample leaves as soon as the source samples it depends on have arrived, so neither side is
// ever held whole. The error term and the run in progress are kept from one piece to the next,
// so the result does not depend on how the source is cut. Both counts may be anything from 1
// to 2^32 - 1 (the error term is 64-bit); when shrinking, srcsize / dstsize must stay below
// 2^24, so that the sum of one run of samples fits 32 bits. Where the stepping would ask for a
// sample past the end of the source, the last one stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sink.hpp"

namespace voxmill {

class Bresenham {
 public:
  Bresenham(std::uint32_t dstsize, std::uint32_t srcsize);

  // Takes the next `n` source samples and hands the destination samples they complete to
  // `sink(const std::uint8_t* samples, std::size_t count)`, in order, in pieces of at most
  // kPiece. A sink returning false stops the conversion (feed then returns false).
  template <typename Sink>
  bool feed(const std::uint8_t* src, std::size_t n, Sink&& sink);

  // Once the whole source has been fed: hands over what is still held, and any slots left
  // (only where the source ended before its count, filled with its last sample).
  template <typename Sink>
  bool finish(Sink&& sink);

 private:
  // The two branches: step through the piece from src[used] on, filling buf_. True when they
  // stop because buf_ is full, false when they need the next piece or are done.
  bool step_average(const std::uint8_t* src, std::size_t n, std::size_t& used);
  bool step_repeat(const std::uint8_t* src, std::size_t n, std::size_t& used);

  // buf_ is handed on once it holds this many; a store of one word stays inside kPiece.
  static constexpr std::size_t kFlushAt = kPiece - 16;

  std::uint32_t dst_;
  std::uint32_t src_;
  std::int64_t d_src2_;
  std::int64_t d_dst2_;
  bool average_;
  std::uint64_t out_ = 0;   // destination slots filled
  std::uint64_t seen_ = 0;  // source samples taken in
  std::uint8_t last_ = 0;   // the latest source sample taken in
  std::int64_t sum_;        // the error term
  // Averaging: the run in progress (its length once known, how much of it is in, its total) and
  // the length of the later runs, q or q + 1.
  std::uint32_t q_ = 0;
  std::int64_t q_steps_ = 0;
  bool have_run_ = false;
  bool first_run_ = true;
  std::uint32_t run_ = 0;
  std::uint32_t taken_ = 0;
  std::uint32_t m_ = 0;
  // Repeating: the sample being repeated and the slots it is still owed; each sample after the
  // second gets 1 + g or 2 + g slots.
  std::uint32_t g_ = 0;
  std::int64_t g_steps_ = 0;
  std::uint64_t owed_ = 0;
  std::uint8_t cur_ = 0;
  std::size_t held_ = 0;
  std::uint8_t buf_[kPiece];
};

template <typename Sink>
bool Bresenham::feed(const std::uint8_t* src, std::size_t n, Sink&& sink) {
  std::size_t used = 0;
  while (average_ ? step_average(src, n, used) : step_repeat(src, n, used)) {
    if (!sink(static_cast<const std::uint8_t*>(buf_), held_)) return false;
    held_ = 0;
  }
  if (n > 0) last_ = src[n - 1];
  seen_ += n;
  if (held_ > 0 && out_ == dst_) {
    if (!sink(static_cast<const std::uint8_t*>(buf_), held_)) return false;
    held_ = 0;
  }
  return true;
}

template <typename Sink>
bool Bresenham::finish(Sink&& sink) {
  if (seen_ == 0) return true;  // nothing to stand in with
  while (out_ < dst_) {
    const std::uint64_t room = kPiece - held_;
    const std::uint64_t left = dst_ - out_;
    const std::size_t k = static_cast<std::size_t>(left < room ? left : room);
    std::memset(buf_ + held_, last_, k);
    held_ += k;
    out_ += k;
    if (held_ == kPiece) {
      if (!sink(static_cast<const std::uint8_t*>(buf_), held_)) return false;
      held_ = 0;
    }
  }
  if (held_ > 0) {
    if (!sink(static_cast<const std::uint8_t*>(buf_), held_)) return false;
    held_ = 0;
  }
  return true;
}

// The whole conversion of one block into another: `dstdata` holds `dstsize` bytes and
// `srcdata` `srcsize` bytes. Nothing outside the two blocks is touched.
void bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
               std::uint32_t srcsize);

}  // namespace voxmill
