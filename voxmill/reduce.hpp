// The reduction of WAV frames (mono or stereo, 8 or 16 bits) to the encoder's mono 8-bit samples.
#pragma once

#include <cstdint>

#include "wav_header.hpp"

namespace voxmill {

// Whether frames of this layout go through resize. Mono data of one byte a sample with 8 bits
// is taken as it stands; every other layout is reduced, mono one-byte data with other bits per
// sample included (resize copies it unchanged).
bool needs_resize(const WAV_HD& hd);

// Reduces `frames` frames of `hd.modus` channels of `hd.byte_p_spl` bytes each, at `srcdata`,
// to one unsigned 8-bit sample per frame at `dst`. One-byte samples: the channels' mean,
// rounded down. Two-byte samples: signed 16-bit little-endian words, their mean rounded down,
// then taken to the nearest 8-bit step, min(255, (mean + 32768 + 128) >> 8), so silence stays
// at 128.
// The widest vector form the processor has does the bulk (AVX2 or SSE2 on x86-64), the plain
// form the frames left at the end and every frame elsewhere; all give the same bytes.
void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& hd, std::uint8_t* dst);

// The forms resize chooses from, for the tests that hold each to the plain one.
enum class ReduceForm { kPlain, kSse2, kAvx2 };
bool reduce_form_available(ReduceForm form);
// resize with the bulk in `form`, which must be available.
void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& hd, std::uint8_t* dst,
            ReduceForm form);

}  // namespace voxmill
