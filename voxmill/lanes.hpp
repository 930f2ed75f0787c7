// The decoder over eight runs at once, one in each 32-bit lane of an AVX2 register. A run's chain
// from one code to the next (a multiplication, a shift and a few additions) keeps the processor
// waiting on its latency; eight independent runs side by side take little longer than one. The
// engine's decoding job decodes the eight stretches of a chunk so (see chunk_decoder.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.hpp"

namespace voxmill {

inline constexpr std::size_t kLanes = 8;

// Whether decode_lanes can run here (x86-64 with AVX2).
bool lanes_available();

// Decodes `n` codes (a multiple of 8) in each of the eight runs: run l from state s[l] (left in
// it at the end), its codes (one per byte, as cut_codes gives them) at codes[l], its samples to
// samples[l], or nowhere when `samples` is nullptr (the states alone). Each run gives exactly
// what decode_run gives it. Only where lanes_available().
void decode_lanes(const CodecSetup& setup, CodecState s[kLanes],
                  const std::uint8_t* const codes[kLanes], std::size_t n,
                  std::uint8_t* const samples[kLanes]);

}  // namespace voxmill
