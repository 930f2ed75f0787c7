// The studio-grade rate converter of the best-sound paths: libsoxr at its very-high-quality
// setting, linear phase (the output keeps the input's timing), at the exact ratio of the two
// rates, over a stream of mono samples in pieces. The design's converter (bresenham) stays the
// default paths' one.
//
// libsoxr does not check every allocation it makes: where memory runs out inside it, it
// dereferences a null pointer. So it never runs short: each converter holds a headroom (a
// private mapping it never touches, which takes no memory but counts as its size against an
// address-space or data limit and, where the system commits memory strictly, against the
// commit limit) and gives it back just for the length of each call into libsoxr, taking it
// again after. The headroom is several times what libsoxr was measured to take in one call
// at the ratio, which grows with the factor by which it multiplies the rate; where it cannot be
// had, before a call or after one, the converter throws std::bad_alloc and libsoxr is not
// called again. While the encoder's converter runs, its other threads search with buffers they
// made before, so nothing else takes the headroom meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "narrow_cast.hpp"

namespace voxmill {

// The name libsoxr is loaded by. It is loaded on the first use of the best-sound paths, not
// when the program starts: the default paths never need it, and loading it (with the OpenMP
// runtime it brings) would lengthen every run's start.
inline constexpr const char* kSoxrLibrary = "libsoxr.so.0";

// Loads libsoxr once; false when it cannot be loaded or lacks a function used here. Safe to
// call from any thread.
bool soxr_loaded();

class SoxrRate {
 public:
  // A converter from `in_rate` to `out_rate` samples per second that gives exactly `count`
  // samples for the whole stream: the converter's own count (the input's length at the exact
  // ratio) is cut there, or filled up with silence. Throws std::bad_alloc when libsoxr cannot
  // be set up. soxr_loaded() must have returned true.
  SoxrRate(double in_rate, double out_rate, std::uint64_t count);
  SoxrRate(const SoxrRate&) = delete;
  SoxrRate& operator=(const SoxrRate&) = delete;
  ~SoxrRate();

  // Takes `n` input samples and hands every output sample made so far to `out`, which is
  // called as out(const float* p, std::size_t k) with at most kOut samples at once; `end`
  // true marks the input's end (the rest is drained). False when `out` returns false.
  template <typename Out>
  bool feed(const float* in, std::size_t n, bool end, Out&& out);

  // The same stream a piece at a time, for a reader that takes only what it needs: makes at
  // most `most` (1 to kOut) output samples from the input [in, in + n), which it consumes
  // as far as libsoxr takes it, or with `end` (the input's end given, `n` 0) from what libsoxr
  // still holds and then silence up to the count; points `out` at them and returns their
  // number. 0 when the input was taken without making any, or at the end once the count is
  // given.
  std::size_t pull(const float*& in, std::size_t& n, bool end, const float*& out,
                   std::size_t most = kOut);

  static constexpr std::size_t kOut = 65536;
  // The most input samples one call of libsoxr is given.
  static constexpr std::size_t kIn = 65536;

  // The headroom for a converter from `in_rate` to `out_rate`, in bytes.
  static std::size_t headroom(double in_rate, double out_rate);

 private:
  // One call of libsoxr: consumes what it takes of [in, in + n) (in null: the end) and
  // returns the samples it made into buf_ (cut at the count).
  std::size_t step(const float*& in, std::size_t& n, bool end, std::size_t most);

  // Gives the headroom back, runs `call` (a call into libsoxr) and takes the headroom again.
  template <typename Call>
  void in_headroom(Call&& call);
  // libsoxr's converter deleted and the headroom given back.
  void release();

  void* soxr_;
  std::size_t headroom_size_;
  void* headroom_;        // null while libsoxr runs, and once it could not be taken again
  std::uint64_t left_;    // output samples still to give
  bool drained_ = false;  // libsoxr has given all it holds
  // libsoxr writes its output in wider words than a float where the machine has them (an
  // 8-byte store that MIPS refuses at an address of 4 mod 8), so the buffer is aligned for them.
  alignas(16) float buf_[kOut];
};

template <typename Out>
bool SoxrRate::feed(const float* in, std::size_t n, bool end, Out&& out) {
  const float* p = nullptr;
  while (n > 0) {
    const std::size_t k = pull(in, n, false, p);
    if (k > 0 && !out(p, k)) return false;
  }
  if (!end) return true;
  for (;;) {
    const std::size_t k = pull(in, n, true, p);
    if (k == 0) return true;
    if (!out(p, k)) return false;
  }
}

}  // namespace voxmill
