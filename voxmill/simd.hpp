// Whether the x86-64 vector instructions can be built on. SSE2 is x86-64's baseline; the kernels
// that use wider ones (SSSE3, AVX2) choose them at run time. Elsewhere VOXMILL_X86_SIMD is 0 and
// every kernel takes its plain form.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define VOXMILL_X86_SIMD 1
#else
#define VOXMILL_X86_SIMD 0
#endif

#if VOXMILL_X86_SIMD
namespace voxmill {

// Whether this processor has the wider instructions, asked once.
inline bool cpu_has_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Transposes an 8 x 8 matrix of bytes: rows r[0..7] (each in the low 8 bytes) into its columns,
// two to a register: o[k] holds column 2k in its low 8 bytes and column 2k + 1 in its high ones.
inline void transpose8x8(const __m128i r[8], __m128i o[4]) {
  const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]);
  const __m128i t1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]);
  const __m128i t3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
  const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
  const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
  o[0] = _mm_unpacklo_epi32(u0, u2);
  o[1] = _mm_unpackhi_epi32(u0, u2);
  o[2] = _mm_unpacklo_epi32(u1, u3);
  o[3] = _mm_unpackhi_epi32(u1, u3);
}

}  // namespace voxmill
#endif
