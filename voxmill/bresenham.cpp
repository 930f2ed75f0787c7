// The rate converter's streaming form: RateMap's slots made as the source arrives in pieces of
// any size, with only a cut slot's partial sum carried from one piece to the next.
#include "bresenham.hpp"

#include <cstdint>
#include <cstring>

#include "narrow_cast.hpp"

namespace voxmill {

Bresenham::Bresenham(std::uint32_t dstsize, std::uint32_t srcsize) : map_(dstsize, srcsize) {}

bool Bresenham::fill(const std::uint8_t* src, std::size_t n) {
  const std::uint64_t dst = map_.dstsize();
  const std::uint64_t reach = seen_ + n;
  if (out_ < dst && cut_) {
    // The slot the last piece cut, once this one holds the rest of its samples.
    if (map_.window_end(out_ + 1) > reach) return false;
    if (held_ == kPiece) return true;
    buf_[held_++] = map_.render_rest(out_, before_, src, seen_);
    ++out_;
    cut_ = false;
  }
  if (out_ >= dst) return false;
  const std::uint64_t room = kPiece - held_;
  std::uint64_t i1 = map_.slots_by(out_, reach);
  if (i1 - out_ > room) i1 = out_ + room;
  if (i1 > out_) {
    map_.render(out_, i1, src, seen_, n, buf_ + held_);
    held_ += narrow_cast<std::size_t>(i1 - out_);
    out_ = i1;
  }
  return held_ == kPiece && out_ < dst;
}

void Bresenham::take(const std::uint8_t* src, std::size_t n) {
  const std::uint64_t reach = seen_ + n;
  if (out_ < map_.dstsize() && n > 0) {
    if (cut_) {
      before_ += RateMap::sum(src, n);
    } else if (const std::uint64_t f = map_.first_source(out_); f < reach) {
      // The next slot begins in this piece and needs samples of the next.
      cut_ = true;
      before_ = RateMap::sum(src + (f - seen_), narrow_cast<std::size_t>(reach - f));
    }
  }
  if (n > 0) last_ = src[n - 1];
  seen_ = reach;
}

void bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
               std::uint32_t srcsize) {
  if (dstsize == 0 || srcsize == 0) return;
  Bresenham conv(dstsize, srcsize);
  std::size_t at = 0;
  // Returns true always, so feed and finish cannot stop early.
  auto into_block = [&](const std::uint8_t* p, std::size_t k) {
    std::memcpy(dstdata + at, p, k);
    at += k;
    return true;
  };
  conv.feed(srcdata, srcsize, into_block);
  conv.finish(into_block);
}

}  // namespace voxmill
