// The encoder over eight runs at once: the quantiser, the packer and the adaptation step of
// encode_run for eight stretches of samples side by side, one in each 32-bit lane of a vector.
// The quantiser's chain from one sample to the next (the difference to the estimate, the search
// for the magnitude, the step) keeps the processor waiting on its latency; eight independent
// runs take little longer than one. The engine's encoding job encodes the eight stretches of a
// chunk so (see encode.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.hpp"

namespace voxmill {

inline constexpr std::size_t kEncodeLanes = 8;

// How the eight runs are computed: one after another (encode_run itself), in pairs of 4-lane
// SSE2 registers (x86-64's baseline), or in one 8-lane AVX2 register.
enum class LaneForm { kAuto, kPlain, kSse2, kAvx2 };

// The form encode_lanes takes: kAuto (the default) takes the widest this processor has. Tests
// set the others, so that every form runs on any machine that has it.
extern LaneForm encode_lane_form;

// Whether `form` can run on this processor (kAuto and kPlain always can).
bool lane_form_available(LaneForm form);

// Encodes `n` samples (a multiple of 8) in each of the eight runs: run l from state s[l] (left in
// it at the end), its samples at samples[l], its n × (comp + 1) / 8 code bytes to bytes[l]. Each
// run must begin on a byte boundary of the code stream (rcnt 8); its bytes and end state are then
// exactly those of encode_run from the same state.
void encode_lanes(const CodecSetup& setup, CodecState s[kEncodeLanes],
                  const std::uint8_t* const samples[kEncodeLanes], std::size_t n,
                  std::uint8_t* const bytes[kEncodeLanes]);

}  // namespace voxmill
