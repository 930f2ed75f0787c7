// A chunk of a voice file's codes decoded apart from the rest: first from a guessed state, then
// held to the true state at its start, so that its samples are those of the one run from the
// recording's start. The decoder's job for the engine (decode.cpp) runs one for each thread.
//
// Once the step has settled, the leak pulls the estimate of a run from a wrong state onto the
// true one (tools/convergence measures how far it runs; a few thousand codes for speech). So
// when the true start state arrives, the chunk is decoded again from it, block by block, until
// the two runs meet where a block begins; from there the guessed run's samples and end state
// are the true ones. Without the leak the estimates never meet, but once the steps agree they
// differ by a constant (modulo 2^32): the end state is the guessed one moved by it, and the
// rest of the chunk is decoded again off the chain. Where the runs never meet the chunk is
// decoded whole from its true state, so the worst case is the serial time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec.hpp"
#include "engine.hpp"  // kCheckEvery

namespace voxmill {

// Codes before a chunk that its guessed run decodes first, from the guess, so that it begins
// the chunk itself in a state near the true one: on speech, mostly on it, and the chunk's step
// on the chain then finds the runs met at once instead of after a few blocks decoded again
// (about 30,000 codes a chunk, which the chain ran one chunk after another). It costs an eighth
// more of the guessed runs' decoding.
inline constexpr std::uint64_t kWarmUp = std::uint64_t{1} << 15;

// The codes of a chunk, cut from its bytes a block at a time into a buffer that stays in the
// cache. `bytes` starts at a group boundary, `skip` codes before the chunk's first.
class ChunkCodes {
 public:
  ChunkCodes() = default;
  ChunkCodes(std::uint8_t comp, const std::uint8_t* bytes, std::size_t size, std::uint64_t skip,
             std::uint8_t* buffer);

  // The `n` codes (at most kCheckEvery) from code `at` of the chunk on.
  const std::uint8_t* cut(std::size_t at, std::size_t n) const { return cut(at, n, buffer_); }
  // The same, cut into `into` (of kBuffer bytes).
  const std::uint8_t* cut(std::size_t at, std::size_t n, std::uint8_t* into) const;

  // Room a buffer needs.
  static constexpr std::size_t kBuffer = kCheckEvery + 16;

 private:
  std::uint8_t comp_ = 1;
  std::uint64_t group_ = 4;
  std::uint64_t group_bytes_ = 1;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t skip_ = 0;
  std::uint8_t* buffer_ = nullptr;
};

class ChunkDecoder {
 public:
  // For chunks of up to `chunk` codes. Throws std::bad_alloc.
  ChunkDecoder(const CodecSetup& setup, std::uint64_t chunk);

  // The next chunk: `bytes` (`size` bytes from a group boundary) hold, from code `skip` of
  // theirs on, the `warm_len` codes before the chunk (at most kWarmUp) and its `len` codes; its
  // samples go to `samples`. The bytes stay until the chunk is settled.
  void start(const std::uint8_t* bytes, std::size_t size, std::uint64_t skip, std::size_t warm_len,
             std::size_t len, std::uint8_t* samples);
  // Decodes the chunk from a guess (after its warm-up), keeping its states.
  void guess();
  // From `start`, the true state at the chunk's start: decodes what the guess (`guessed`: it
  // ran) got wrong, or the whole chunk. Its last `keep` samples are decoded on return, the
  // rest once settle() has run too. Returns the state at the chunk's end.
  CodecState step(const CodecState& start, bool guessed, std::size_t keep);
  // What step() left to decode, off the chain.
  void settle();

 private:
  CodecState decode_in_lanes(const CodecState* first, std::size_t part);
  std::size_t lane_part(bool known) const;
  CodecState step_from_guess(const CodecState& start, std::size_t keep);

  CodecSetup setup_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::unique_ptr<CodecState[]> checks_;
  std::unique_ptr<std::uint8_t[]> lane_codes_;  // kLanes buffers of ChunkCodes::kBuffer bytes
  // The chunk: its codes from its first, and from `warm_len_` codes before it.
  ChunkCodes codes_;
  ChunkCodes all_;
  std::size_t warm_len_ = 0;
  std::size_t len_ = 0;
  std::uint8_t* samples_ = nullptr;
  // What is left to decode off the chain (without the leak, after the runs met): [rest_from_,
  // rest_to_) from rest_state_.
  std::size_t rest_from_ = 0;
  std::size_t rest_to_ = 0;
  CodecState rest_state_{};
};

}  // namespace voxmill
