// The code cutting of the decoder, code bytes into one code a byte, in the plain, SSE2 and
// SSSE3 forms that give the same codes.
#include "unpack.hpp"

#include "simd.hpp"

namespace voxmill {

namespace {

// The plain forms, also for what the vector loops leave at the end.
std::size_t cut2_plain(const std::uint8_t* data, std::size_t size, std::uint8_t* codes) {
  for (std::size_t j = 0; j < size; ++j) {
    const std::uint8_t b = data[j];
    codes[4 * j + 0] = static_cast<std::uint8_t>(b >> 6);
    codes[4 * j + 1] = static_cast<std::uint8_t>((b >> 4) & 3);
    codes[4 * j + 2] = static_cast<std::uint8_t>((b >> 2) & 3);
    codes[4 * j + 3] = static_cast<std::uint8_t>(b & 3);
  }
  return 4 * size;
}

std::size_t cut3_plain(const std::uint8_t* data, std::size_t size, std::uint8_t* codes) {
  std::size_t count = 0;
  std::size_t j = 0;
  for (; j + 3 <= size; j += 3) {
    const std::uint32_t w =
        (std::uint32_t{data[j]} << 16) | (std::uint32_t{data[j + 1]} << 8) | data[j + 2];
    for (std::size_t k = 0; k < 8; ++k)
      codes[count + k] = static_cast<std::uint8_t>((w >> (21 - 3 * k)) & 7);
    count += 8;
  }
  if (j < size) {
    // A last group of one or two bytes: only the codes whose bits are all present (two or
    // five); the byte after the data is never read.
    const std::size_t left = size - j;
    std::uint32_t w = std::uint32_t{data[j]} << 16;
    if (left == 2) w |= std::uint32_t{data[j + 1]} << 8;
    const std::size_t whole = left == 1 ? 2 : 5;
    for (std::size_t k = 0; k < whole; ++k)
      codes[count + k] = static_cast<std::uint8_t>((w >> (21 - 3 * k)) & 7);
    count += whole;
  }
  return count;
}

#if VOXMILL_X86_SIMD
// Sixteen bytes into 64 codes: each of the four bit pairs of every byte masked out, then the
// four vectors interleaved byte by byte. Returns the bytes done, a multiple of 16.
std::size_t cut2_sse2(const std::uint8_t* data, std::size_t size, std::uint8_t* codes) {
  const __m128i three = _mm_set1_epi8(3);
  std::size_t j = 0;
  for (; j + 16 <= size; j += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j));
    // The 16-bit shifts bring bits of the next byte in at the top, which the mask drops.
    const __m128i c0 = _mm_and_si128(_mm_srli_epi16(x, 6), three);
    const __m128i c1 = _mm_and_si128(_mm_srli_epi16(x, 4), three);
    const __m128i c2 = _mm_and_si128(_mm_srli_epi16(x, 2), three);
    const __m128i c3 = _mm_and_si128(x, three);
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1);
    const __m128i hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3);
    const __m128i hi23 = _mm_unpackhi_epi8(c2, c3);
    __m128i* out = reinterpret_cast<__m128i*>(codes + 4 * j);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi01, hi23));
  }
  return j;
}

// A group of three bytes w = b0 b1 b2 into eight codes: code k (bits 23 - 3k .. 21 - 3k of w)
// lies in the 16-bit word of bytes a and a + 1, a = 0 for k < 3 and 1 after, which a byte
// shuffle puts in lane k; a multiplication by 2^(3k - 8a) brings the code to the word's top
// three bits, and a shift by 13 down. One mask for each of the four groups of a 16-byte load.
struct Masks {
  std::int8_t m[4][16];
};
constexpr Masks make_masks() {
  Masks r{};
  for (int g = 0; g < 4; ++g) {
    for (int k = 0; k < 8; ++k) {
      const int a = k < 3 ? 0 : 1;
      r.m[g][2 * k] = static_cast<std::int8_t>(3 * g + a + 1);  // the word's low byte
      r.m[g][2 * k + 1] = static_cast<std::int8_t>(3 * g + a);
    }
  }
  return r;
}
alignas(16) constexpr Masks kMasks = make_masks();

__attribute__((target("ssse3"))) __m128i group_ssse3(__m128i x, int g) {
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[g]));
  const __m128i up = _mm_setr_epi16(1, 8, 64, 2, 16, 128, 1024, 8192);
  return _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(x, mask), up), 13);
}

// Four groups (12 bytes, 32 codes) a step, from 16-byte loads that stay inside the data.
// Returns the bytes done, a multiple of 12.
__attribute__((target("ssse3"))) std::size_t cut3_ssse3(const std::uint8_t* data, std::size_t size,
                                                        std::uint8_t* codes) {
  std::size_t j = 0;
  std::uint8_t* out = codes;
  for (; j + 16 <= size; j += 12) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(group_ssse3(x, 0), group_ssse3(x, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm_packus_epi16(group_ssse3(x, 2), group_ssse3(x, 3)));
    out += 32;
  }
  return j;
}

#endif

}  // namespace

bool unpack_form_available(std::uint8_t comp, UnpackForm form) {
  if (form == UnpackForm::kPlain) return true;
#if VOXMILL_X86_SIMD
  return comp == 1 || cpu_has_ssse3();
#else
  static_cast<void>(comp);
  return false;
#endif
}

std::size_t cut_codes(std::uint8_t comp, const std::uint8_t* data, std::size_t size,
                      std::uint8_t* codes, UnpackForm form) {
  std::size_t done = 0;
#if VOXMILL_X86_SIMD
  if (form == UnpackForm::kVector)
    done = comp == 1 ? cut2_sse2(data, size, codes) : cut3_ssse3(data, size, codes);
#else
  static_cast<void>(form);
#endif
  if (comp == 1) return 4 * done + cut2_plain(data + done, size - done, codes + 4 * done);
  return done / 3 * 8 + cut3_plain(data + done, size - done, codes + done / 3 * 8);
}

std::size_t cut_codes(std::uint8_t comp, const std::uint8_t* data, std::size_t size,
                      std::uint8_t* codes) {
  static const bool vector2 = unpack_form_available(1, UnpackForm::kVector);
  static const bool vector3 = unpack_form_available(2, UnpackForm::kVector);
  const bool vector = comp == 1 ? vector2 : vector3;
  return cut_codes(comp, data, size, codes, vector ? UnpackForm::kVector : UnpackForm::kPlain);
}

}  // namespace voxmill
