// The sample-rate converter: makes `dstsize` samples of `srcsize` by the error term of
// Bresenham's line algorithm, averaging (with one sample of look-ahead) when shrinking and
// repeating when growing. Which samples each slot reads, and the kernels that make the slots,
// are RateMap's (rate_map.hpp); this is its streaming form.
//
// It works as a stream: the source samples arrive in pieces of any size, and each destination
// sample leaves as soon as the source samples it depends on have arrived, so neither side is
// ever held whole. Of a slot whose samples a piece cuts, only their sum is kept from one piece
// to the next, so the result does not depend on how the source is cut. Both counts may be
// anything from 1 to 2^32 - 1. Where the stepping would ask for a sample past the end of the
// source, the last one stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rate_map.hpp"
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
  // Renders the slots the piece completes into buf_: true when they stop because buf_ is
  // full, false when they need the next piece or are done.
  bool fill(const std::uint8_t* src, std::size_t n);
  // After the piece: the sum of the slot it leaves cut, and the count taken in.
  void take(const std::uint8_t* src, std::size_t n);

  RateMap map_;
  std::uint64_t out_ = 0;     // destination slots filled
  std::uint64_t seen_ = 0;    // source samples taken in
  std::uint8_t last_ = 0;     // the latest source sample taken in
  bool cut_ = false;          // slot out_ began in an earlier piece
  std::uint64_t before_ = 0;  // the sum of its samples taken in so far
  std::size_t held_ = 0;
  std::uint8_t buf_[kPiece];
};

template <typename Sink>
bool Bresenham::feed(const std::uint8_t* src, std::size_t n, Sink&& sink) {
  while (fill(src, n)) {
    if (!sink(static_cast<const std::uint8_t*>(buf_), held_)) return false;
    held_ = 0;
  }
  take(src, n);
  if (held_ > 0 && out_ == map_.dstsize()) {
    if (!sink(static_cast<const std::uint8_t*>(buf_), held_)) return false;
    held_ = 0;
  }
  return true;
}

template <typename Sink>
bool Bresenham::finish(Sink&& sink) {
  if (seen_ == 0) return true;  // nothing to stand in with
  while (out_ < map_.dstsize()) {
    const std::uint64_t room = kPiece - held_;
    const std::uint64_t left = map_.dstsize() - out_;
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
