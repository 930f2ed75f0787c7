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
