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

}  // namespace voxmill
#endif
