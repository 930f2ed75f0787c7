// The reduction of WAV frames to the encoder's mono 8-bit samples, in the plain, SSE2 and AVX2
// forms that give the same bytes.
#include "reduce.hpp"

#include <cstring>

#include "bytes.hpp"
#include "simd.hpp"

namespace voxmill {

bool needs_resize(const WAV_HD& hd) {
  return !(hd.modus == 1 && hd.byte_p_spl == 1 && hd.bit_p_spl == 8);
}

namespace {

std::int32_t s16le(const std::uint8_t* p) { return static_cast<std::int16_t>(bytes::get_u16le(p)); }

// A mean of signed 16-bit samples to the nearest unsigned 8-bit step; 0 (silence) gives 128.
std::uint8_t to_u8(std::int32_t mean) {
  const std::int32_t v = (mean + 32768 + 128) >> 8;
  return static_cast<std::uint8_t>(v < 255 ? v : 255);
}

// The plain forms, one frame at a time: the portable code, and the frames the vector loops
// leave at the end.
void stereo8_plain(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>((std::uint32_t{in[2 * i]} + in[2 * i + 1]) / 2);
}
void mono16_plain(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = to_u8(s16le(in + 2 * i));
}
void stereo16_plain(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  // An arithmetic shift is the floor division by two, also for a negative sum.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = to_u8((s16le(in + 4 * i) + s16le(in + 4 * i + 2)) >> 1);
}

#if VOXMILL_X86_SIMD
// The vector forms work on the 16-bit samples offset by 32768 (the sign bit flipped), u = s +
// 32768, where the result is min(255, (u + 128) >> 8): a saturating add of 128 stands in for
// the minimum, since u + 128 reaches 65536 exactly where the shift would give 256. The floor of
// the mean of two offset samples is the offset floor of the mean of the signed ones, and
// avg_epu16 (which rounds up) less the low bit of a ^ b is that floor. Each returns how many
// frames it did, a multiple of its width; the caller does the rest with the plain form.

std::size_t stereo8_sse2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    const __m128i sa =
        _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)), 1);
    const __m128i sb =
        _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(sa, sb));
  }
  return i;
}

__m128i to_u8_sse2(__m128i u) { return _mm_srli_epi16(_mm_adds_epu16(u, _mm_set1_epi16(128)), 8); }

std::size_t mono16_sse2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const __m128i sign = _mm_set1_epi16(static_cast<short>(0x8000));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + i),
        _mm_packus_epi16(to_u8_sse2(_mm_xor_si128(a, sign)), to_u8_sse2(_mm_xor_si128(b, sign))));
  }
  return i;
}

// Four frames of one vector: the mean of each in the low half of its 32-bit lane, 0 above.
__m128i stereo16_four_sse2(const std::uint8_t* p) {
  const __m128i u = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                  _mm_set1_epi16(static_cast<short>(0x8000)));
  const __m128i r = _mm_srli_epi32(u, 16);
  const __m128i mean =
      _mm_sub_epi16(_mm_avg_epu16(u, r), _mm_and_si128(_mm_xor_si128(u, r), _mm_set1_epi16(1)));
  return _mm_and_si128(to_u8_sse2(mean), _mm_set1_epi32(0xFFFF));
}

std::size_t stereo16_sse2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* p = in + 4 * i;
    // Values 0..255, so the signed saturation of packs_epi32 never bites.
    const __m128i lo = _mm_packs_epi32(stereo16_four_sse2(p), stereo16_four_sse2(p + 16));
    const __m128i hi = _mm_packs_epi32(stereo16_four_sse2(p + 32), stereo16_four_sse2(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  return i;
}

// The same with 256-bit vectors, for processors that have AVX2. The packs work within each
// 128-bit half, so the quarters of the result are put back in order at the end.
__attribute__((target("avx2"))) __m256i to_u8_avx2(__m256i u) {
  return _mm256_srli_epi16(_mm256_adds_epu16(u, _mm256_set1_epi16(128)), 8);
}

__attribute__((target("avx2"))) std::size_t stereo8_avx2(const std::uint8_t* in, std::size_t n,
                                                         std::uint8_t* out) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 32));
    const __m256i sa =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_and_si256(a, low), _mm256_srli_epi16(a, 8)), 1);
    const __m256i sb =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_and_si256(b, low), _mm256_srli_epi16(b, 8)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(sa, sb), 0xD8));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t mono16_avx2(const std::uint8_t* in, std::size_t n,
                                                        std::uint8_t* out) {
  const __m256i sign = _mm256_set1_epi16(static_cast<short>(0x8000));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 32));
    const __m256i packed = _mm256_packus_epi16(to_u8_avx2(_mm256_xor_si256(a, sign)),
                                               to_u8_avx2(_mm256_xor_si256(b, sign)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return i;
}

__attribute__((target("avx2"))) __m256i stereo16_eight_avx2(const std::uint8_t* p) {
  const __m256i u = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                     _mm256_set1_epi16(static_cast<short>(0x8000)));
  const __m256i r = _mm256_srli_epi32(u, 16);
  const __m256i mean = _mm256_sub_epi16(
      _mm256_avg_epu16(u, r), _mm256_and_si256(_mm256_xor_si256(u, r), _mm256_set1_epi16(1)));
  return _mm256_and_si256(to_u8_avx2(mean), _mm256_set1_epi32(0xFFFF));
}

__attribute__((target("avx2"))) std::size_t stereo16_avx2(const std::uint8_t* in, std::size_t n,
                                                          std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint8_t* p = in + 4 * i;
    // Each 32-bit pack interleaves the halves of its two inputs, the 16-bit pack those again:
    // the 8-byte quarters come out as frames 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31 in
    // 4-byte groups, which one permutation of 32-bit lanes puts back in order.
    const __m256i lo = _mm256_packs_epi32(stereo16_eight_avx2(p), stereo16_eight_avx2(p + 32));
    const __m256i hi = _mm256_packs_epi32(stereo16_eight_avx2(p + 64), stereo16_eight_avx2(p + 96));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order));
  }
  return i;
}

#endif

using Kernel = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*);
using Plain = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*);

struct Forms {
  Kernel sse2, avx2;
  Plain plain;
  std::size_t frame_bytes;
};

#if VOXMILL_X86_SIMD
constexpr Forms kStereo8{stereo8_sse2, stereo8_avx2, stereo8_plain, 2};
constexpr Forms kMono16{mono16_sse2, mono16_avx2, mono16_plain, 2};
constexpr Forms kStereo16{stereo16_sse2, stereo16_avx2, stereo16_plain, 4};
#else
constexpr Forms kStereo8{nullptr, nullptr, stereo8_plain, 2};
constexpr Forms kMono16{nullptr, nullptr, mono16_plain, 2};
constexpr Forms kStereo16{nullptr, nullptr, stereo16_plain, 4};
#endif

// The bulk in the chosen vector form, the plain form for the rest.
void reduce_frames(const Forms& forms, ReduceForm form, const std::uint8_t* in, std::size_t n,
                   std::uint8_t* out) {
  std::size_t done = 0;
  if (form == ReduceForm::kSse2) done = forms.sse2(in, n, out);
  if (form == ReduceForm::kAvx2) done = forms.avx2(in, n, out);
  forms.plain(in + done * forms.frame_bytes, n - done, out + done);
}

ReduceForm widest_form() {
#if VOXMILL_X86_SIMD
  return cpu_has_avx2() ? ReduceForm::kAvx2 : ReduceForm::kSse2;
#else
  return ReduceForm::kPlain;
#endif
}

}  // namespace

bool reduce_form_available(ReduceForm form) {
  switch (form) {
    case ReduceForm::kPlain:
      return true;
    case ReduceForm::kSse2:
      return VOXMILL_X86_SIMD == 1;
    case ReduceForm::kAvx2:
      return widest_form() == ReduceForm::kAvx2;
  }
  return false;
}

void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& hd, std::uint8_t* dst,
            ReduceForm form) {
  // No frames may come with no blocks at all, which memcpy must not be given.
  if (frames == 0) return;
  if (hd.byte_p_spl == 1 && hd.modus == 1) {
    std::memcpy(dst, srcdata, frames);
  } else if (hd.byte_p_spl == 1) {
    reduce_frames(kStereo8, form, srcdata, frames, dst);
  } else if (hd.modus == 1) {
    reduce_frames(kMono16, form, srcdata, frames, dst);
  } else {
    reduce_frames(kStereo16, form, srcdata, frames, dst);
  }
}

void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& hd,
            std::uint8_t* dst) {
  static const ReduceForm form = widest_form();
  resize(srcdata, frames, hd, dst, form);
}

}  // namespace voxmill
