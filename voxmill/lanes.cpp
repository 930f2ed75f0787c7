// The decoder over eight runs at once, in the eight 32-bit lanes of an AVX2 register.
#include "lanes.hpp"

#include "simd.hpp"

namespace voxmill {

#if VOXMILL_X86_SIMD

namespace {

// The adaptation step of codec.cpp and the sample of the new estimate, in eight lanes; the same
// 32-bit arithmetic, wrapping alike.
template <bool Leak, bool Store>
__attribute__((target("avx2"))) void lanes_avx2(const CodecSetup& setup, CodecState* s,
                                                const std::uint8_t* const* codes, std::size_t n,
                                                std::uint8_t* const* samples) {
  alignas(32) std::uint32_t lane[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) lane[l] = s[l].est;
  __m256i est = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
  for (std::size_t l = 0; l < kLanes; ++l) lane[l] = s[l].delta;
  __m256i delta = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
  for (std::size_t l = 0; l < kLanes; ++l) lane[l] = setup.mult[l % 4];
  // The multipliers twice over: a magnitude 0..3 picks its own in either half.
  const __m256i mult = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
  const auto sign_bit = static_cast<int>(setup.comp) * 2;
  const __m256i sign = _mm256_set1_epi32(sign_bit);
  const __m256i magnitude = _mm256_set1_epi32(~sign_bit & 3);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i leak_mult = _mm256_set1_epi32(3973);
  const __m256i leak_round = _mm256_set1_epi32(2048);
  const __m256i delta_round = _mm256_set1_epi32(8192);
  // A sample is the estimate over 64, within -128..127, plus 128: the two packs' signed
  // saturation clamps it, and the sign bit flipped adds the 128.
  const __m256i middle = _mm256_set1_epi8(-128);
  // After the two packs each 32-bit unit holds four lanes of one step; this puts a step's two
  // units side by side.
  const __m256i steps_in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  for (std::size_t i = 0; i < n; i += 8) {
    __m128i rows[8];
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes[l] + i));
    }
    __m128i steps[4];  // the eight lanes' codes of steps 2k and 2k + 1
    transpose8x8(rows, steps);
    __m256i out[8];
    // The eight steps unrolled, so that the codes and samples stay in registers.
#pragma GCC unroll 8
    for (std::size_t t = 0; t < 8; ++t) {
      const __m128i pair = steps[t / 2];
      const __m256i code = _mm256_cvtepu8_epi32(t % 2 == 0 ? pair : _mm_unpackhi_epi64(pair, pair));
      const __m256i up = _mm256_cmpeq_epi32(_mm256_and_si256(code, sign), zero);
      const __m256i m = _mm256_and_si256(code, magnitude);
      // What the step adds to the estimate (after the leak) comes from delta alone, off the
      // chain of estimates, which is the longest of the loop.
      const __m256i step_max =
          _mm256_add_epi32(_mm256_srai_epi32(delta, 1), _mm256_mullo_epi32(m, delta));
      // The step's size taken up or down: its negative, made where the code goes up, taken
      // away.
      const __m256i change =
          _mm256_sub_epi32(_mm256_and_si256(_mm256_and_si256(delta, one), up),
                           _mm256_sign_epi32(step_max, _mm256_or_si256(up, one)));
      if constexpr (Leak) {
        // est × 3973 / 4096 rounded, the division truncating toward zero: the magnitude over
        // 4096 with the sign put back (the magnitude of -2^31 is 2^31 unsigned, over 4096 2^19,
        // which the sign makes -2^19, the quotient's floor of -2^31 + 4095 over 4096 alike).
        const __m256i x = _mm256_add_epi32(_mm256_mullo_epi32(est, leak_mult), leak_round);
        est = _mm256_sign_epi32(_mm256_srli_epi32(_mm256_abs_epi32(x), 12), x);
      }
      est = _mm256_add_epi32(est, change);
      delta = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(delta, _mm256_permutevar8x32_epi32(mult, m)),
                           delta_round),
          14);
      if constexpr (Store) {
        out[t] = _mm256_srai_epi32(est, 6);
      }
    }
    if constexpr (Store) {
      // Bytes in step order, eight lanes a step: steps 0-3, then 4-7.
      const __m256i first = _mm256_permutevar8x32_epi32(
          _mm256_xor_si256(_mm256_packs_epi16(_mm256_packs_epi32(out[0], out[1]),
                                              _mm256_packs_epi32(out[2], out[3])),
                           middle),
          steps_in_order);
      const __m256i second = _mm256_permutevar8x32_epi32(
          _mm256_xor_si256(_mm256_packs_epi16(_mm256_packs_epi32(out[4], out[5]),
                                              _mm256_packs_epi32(out[6], out[7])),
                           middle),
          steps_in_order);
      const __m128i pairs[4] = {_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1),
                                _mm256_castsi256_si128(second),
                                _mm256_extracti128_si256(second, 1)};
      for (std::size_t k = 0; k < 4; ++k) {
        rows[2 * k] = pairs[k];
        rows[2 * k + 1] = _mm_srli_si128(pairs[k], 8);
      }
      __m128i lanes[4];  // lanes 2k and 2k + 1, eight steps each
      transpose8x8(rows, lanes);
      for (std::size_t k = 0; k < 4; ++k) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples[2 * k] + i), lanes[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples[2 * k + 1] + i),
                         _mm_unpackhi_epi64(lanes[k], lanes[k]));
      }
    }
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), est);
  for (std::size_t l = 0; l < kLanes; ++l) s[l].est = lane[l];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), delta);
  for (std::size_t l = 0; l < kLanes; ++l) s[l].delta = lane[l];
}

}  // namespace

bool lanes_available() { return cpu_has_avx2(); }

void decode_lanes(const CodecSetup& setup, CodecState s[kLanes],
                  const std::uint8_t* const codes[kLanes], std::size_t n,
                  std::uint8_t* const samples[kLanes]) {
  if (samples == nullptr) {
    if (setup.leak) {
      lanes_avx2<true, false>(setup, s, codes, n, samples);
    } else {
      lanes_avx2<false, false>(setup, s, codes, n, samples);
    }
  } else if (setup.leak) {
    lanes_avx2<true, true>(setup, s, codes, n, samples);
  } else {
    lanes_avx2<false, true>(setup, s, codes, n, samples);
  }
}

#else

bool lanes_available() { return false; }

void decode_lanes(const CodecSetup& setup, CodecState s[kLanes],
                  const std::uint8_t* const codes[kLanes], std::size_t n,
                  std::uint8_t* const samples[kLanes]) {
  // Never called where lanes_available() is false; the runs one after another all the same.
  std::uint8_t scratch[8];
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t i = 0; i < n; i += 8) {
      decode_run(setup, s[l], codes[l] + i, 8, samples != nullptr ? samples[l] + i : scratch);
    }
  }
}

#endif

}  // namespace voxmill
