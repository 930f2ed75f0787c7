// The best-sound encoder's search: a beam (trellis) search over the codes of a stretch of
// samples. The codec's decoder is a deterministic machine whose state after a code is known, so
// instead of choosing each code on its own, the search follows the `beam` sequences of codes
// whose decoded output lies closest to the target so far, by the accumulated squared error
// weighted by the spectrum of the stretch's own targets (so that the noise lies under the
// sound), and keeps the codes of the best one. Any sequence of codes is a valid voice file, so
// the design's decoder plays what the search chose.
//
// A stretch is searched as a pure function of its targets and of the decoder's state at its
// start (the weighting is analysed from the stretch's targets and starts with no memory): the
// same inputs give the same codes and end state, on any thread, processor and standard
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec.hpp"

namespace voxmill {

// Targets are the sound in the estimate's units with this many fraction bits: the encoder's
// resolution is finer than the decoder's 8-bit output, and integer costs keep every run's
// arithmetic, and so its choices, the same on any processor.
inline constexpr int kTargetFraction = 4;

// The target of one sample at full precision, `v` on the 16-bit scale (-32768..32767, silence
// 0): the decoded 8-bit sample is 128 + floor(est / 64), which stands for the 16-bit values
// from (est / 64) × 256 on, so the estimate aimed at is v / 4 + 32, the middle of that step
// (the design's quantiser aims at the same +32).
std::int32_t target_of(float v);

// The search state of a stretch, for stretches of up to `max_len` samples with up to `context`
// samples after them, keeping `beam` paths (1 to 256). Holds the beam's back-pointers; one per
// thread. Throws std::bad_alloc.
class Trellis {
 public:
  Trellis(const CodecSetup& setup, unsigned beam, std::size_t max_len, std::size_t context);
  Trellis(const Trellis&) = delete;
  Trellis& operator=(const Trellis&) = delete;
  ~Trellis();

  // Searches the codes for the `len + context` targets at `target` (len <= max_len, context at
  // most the constructor's) from the decoder's state `start` (estimate and step), and writes
  // the codes of the first `len` samples, chosen by the best sequence over all of them, to
  // `codes` (one code a byte; nullptr: none are kept). The last `context` targets only look
  // ahead: they steer the choice of the codes before them. Returns the decoder's state after
  // the `len` codes (the packer's fields of `start` copied).
  CodecState search(const CodecState& start, const std::int32_t* target, std::size_t len,
                    std::size_t context, std::uint8_t* codes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxmill
