// The encoder over eight runs at once, in the eight 32-bit lanes of a vector.
#include "encode_lanes.hpp"

#include <cstring>

#include "simd.hpp"

namespace voxmill {

LaneForm encode_lane_form = LaneForm::kAuto;

namespace {

void encode_plain(const CodecSetup& setup, CodecState* s, const std::uint8_t* const* samples,
                  std::size_t n, std::uint8_t* const* bytes) {
  for (std::size_t l = 0; l < kEncodeLanes; ++l) encode_run(setup, s[l], samples[l], n, bytes[l]);
}

#if VOXMILL_X86_SIMD

// Eight 32-bit lanes, written once with the compiler's vector extensions: built for AVX2 they are
// one register, for SSE2 two halves. Unsigned, so that every sum and product wraps as the
// codec's arithmetic does; reinterpreted as signed only for the shifts and comparisons that
// need the sign.
using U = std::uint32_t __attribute__((vector_size(32)));
using I = std::int32_t __attribute__((vector_size(32)));

inline void splat(U& v, std::uint32_t x) { v = U{x, x, x, x, x, x, x, x}; }

// The eight bytes in the low half of `b`, widened to the lanes of `v`: two halves of SSE2, put
// together (in one AVX2 register, or left as they are).
using Half = std::uint32_t __attribute__((vector_size(16)));
inline void widen(__m128i b, U& v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_unpacklo_epi8(b, zero);
  const auto lo = reinterpret_cast<Half>(_mm_unpacklo_epi16(w, zero));
  const auto hi = reinterpret_cast<Half>(_mm_unpackhi_epi16(w, zero));
  v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// encode_block of codec.cpp in eight lanes: the same quantiser, packer and adaptation step, the
// same 32-bit arithmetic. Eight samples of each lane make a group of eight codes, CB + 1 whole
// bytes, so the packer works a group at a time and the lanes begin and end on byte boundaries.
template <int CB, bool Leak>
[[gnu::always_inline]] inline void encode_vectors(const CodecSetup& setup, CodecState* s,
                                                  const std::uint8_t* const* samples, std::size_t n,
                                                  std::uint8_t* const* bytes) {
  constexpr std::uint32_t kLevels = CB * 2;  // also the sign bit
  constexpr std::uint32_t kBits = CB + 1;
  if (n == 0) return;
  alignas(32) std::uint32_t lane[kEncodeLanes];
  U est;
  U delta;
  for (std::size_t l = 0; l < kEncodeLanes; ++l) lane[l] = s[l].est;
  std::memcpy(&est, lane, sizeof est);
  for (std::size_t l = 0; l < kEncodeLanes; ++l) lane[l] = s[l].delta;
  std::memcpy(&delta, lane, sizeof delta);
  // The multiplier of magnitude m is mult[0] plus the steps up to it, one for each level passed.
  U mult0;
  U up1;
  U up2;
  U up3;
  splat(mult0, setup.mult[0]);
  splat(up1, setup.mult[1] - setup.mult[0]);
  splat(up2, setup.mult[2] - setup.mult[1]);
  splat(up3, setup.mult[3] - setup.mult[2]);
  U zero;
  U one;
  U sign;
  U centre;
  U leak_mult;
  U leak_round;
  U toward_zero;
  U delta_round;
  splat(zero, 0);
  splat(one, 1);
  splat(sign, kLevels);
  // (sample - 128) × 64 + 32
  splat(centre, 8160);
  splat(leak_mult, 3973);
  splat(leak_round, 2048);
  splat(toward_zero, 4095);
  splat(delta_round, 8192);
  const I signed_zero = reinterpret_cast<I>(zero);
  U group = zero;  // the last group's codes, the first in the top bits

  for (std::size_t i = 0; i < n; i += 8) {
    __m128i rows[8];
    for (std::size_t l = 0; l < kEncodeLanes; ++l) {
      rows[l] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples[l] + i));
    }
    __m128i steps[4];  // the eight lanes' samples of steps 2k and 2k + 1
    transpose8x8(rows, steps);
    group = zero;
#pragma GCC unroll 8
    for (std::size_t t = 0; t < 8; ++t) {
      U x;
      widen(t % 2 == 0 ? steps[t / 2] : _mm_unpackhi_epi64(steps[t / 2], steps[t / 2]), x);
      // The quantiser: the difference to the estimate, its sign and magnitude, and the levels
      // passed (each a mask: all ones where every subtraction before it left the rest
      // positive), as in encode_block.
      const U d = (x << 6) - centre - est;
      const U down = reinterpret_cast<U>(reinterpret_cast<I>(d) >> 31);
      const U a = (d ^ down) - down;
      const U alive = ~reinterpret_cast<U>(d == zero);
      const U l1 = alive & reinterpret_cast<U>(reinterpret_cast<I>(a - delta) > signed_zero);
      U levels = l1;
      U step_m = l1 & delta;  // m × Delta
      U mult = mult0 + (l1 & up1);
      if constexpr (CB == 2) {
        const U delta2 = delta + delta;
        const U l2 = l1 & reinterpret_cast<U>(reinterpret_cast<I>(a - delta2) > signed_zero);
        const U l3 =
            l2 & reinterpret_cast<U>(reinterpret_cast<I>(a - delta2 - delta) > signed_zero);
        levels += l2 + l3;
        step_m += (l2 & delta) + (l3 & delta);
        mult += (l2 & up2) + (l3 & up3);
      }
      const U code = (sign & down) | (zero - levels);
      group = (group << kBits) | code;

      // The adaptation step.
      if constexpr (Leak) {
        const U y = est * leak_mult + leak_round;
        const U neg = reinterpret_cast<U>(reinterpret_cast<I>(y) >> 31);
        est = reinterpret_cast<U>(reinterpret_cast<I>(y + (neg & toward_zero)) >> 12);
      }
      est += delta & one & ~down;
      const U next = reinterpret_cast<U>(reinterpret_cast<I>(delta * mult + delta_round) >> 14);
      const U change = reinterpret_cast<U>(reinterpret_cast<I>(delta) >> 1) + step_m;
      est += (change ^ down) - down;
      delta = next;
    }
    std::memcpy(lane, &group, sizeof group);
    for (std::size_t l = 0; l < kEncodeLanes; ++l) {
      std::uint8_t* out = bytes[l] + i / 8 * kBits;
      const std::uint32_t g = lane[l];
      if constexpr (kBits == 3) {
        out[0] = static_cast<std::uint8_t>(g >> 16);
        out[1] = static_cast<std::uint8_t>(g >> 8);
        out[2] = static_cast<std::uint8_t>(g);
      } else {
        out[0] = static_cast<std::uint8_t>(g >> 8);
        out[1] = static_cast<std::uint8_t>(g);
      }
    }
  }
  std::memcpy(lane, &est, sizeof est);
  for (std::size_t l = 0; l < kEncodeLanes; ++l) s[l].est = lane[l];
  std::memcpy(lane, &delta, sizeof delta);
  for (std::size_t l = 0; l < kEncodeLanes; ++l) s[l].delta = lane[l];
  // The packer as encode_block leaves it after the last code c: the eight code bits before c
  // shifted on past bit 8 + kBits, c at bit 8; every bit of a completed byte written.
  std::memcpy(lane, &group, sizeof group);
  for (std::size_t l = 0; l < kEncodeLanes; ++l) {
    const std::uint32_t g = lane[l];
    const std::uint32_t last = g & ((1u << kBits) - 1u);
    s[l].rdata = (((g >> kBits) & 0xFFu) << (8 + kBits)) | (last << 8);
    s[l].rcnt = 8;
  }
}

template <int CB, bool Leak>
void encode_sse2(const CodecSetup& setup, CodecState* s, const std::uint8_t* const* samples,
                 std::size_t n, std::uint8_t* const* bytes) {
  encode_vectors<CB, Leak>(setup, s, samples, n, bytes);
}

template <int CB, bool Leak>
__attribute__((target("avx2"))) void encode_avx2(const CodecSetup& setup, CodecState* s,
                                                 const std::uint8_t* const* samples, std::size_t n,
                                                 std::uint8_t* const* bytes) {
  encode_vectors<CB, Leak>(setup, s, samples, n, bytes);
}

using Kernel = void (*)(const CodecSetup&, CodecState*, const std::uint8_t* const*, std::size_t,
                        std::uint8_t* const*);

// The kernel for the code size and the leak; only 1 and 2 are valid for the code size.
Kernel pick(const CodecSetup& setup, bool avx2) {
  if (setup.comp == 1) {
    if (avx2) return setup.leak ? encode_avx2<1, true> : encode_avx2<1, false>;
    return setup.leak ? encode_sse2<1, true> : encode_sse2<1, false>;
  }
  if (avx2) return setup.leak ? encode_avx2<2, true> : encode_avx2<2, false>;
  return setup.leak ? encode_sse2<2, true> : encode_sse2<2, false>;
}

#endif

LaneForm chosen_form() {
  if (encode_lane_form != LaneForm::kAuto) return encode_lane_form;
#if VOXMILL_X86_SIMD
  return cpu_has_avx2() ? LaneForm::kAvx2 : LaneForm::kSse2;
#else
  return LaneForm::kPlain;
#endif
}

}  // namespace

bool lane_form_available(LaneForm form) {
  switch (form) {
    case LaneForm::kAuto:
    case LaneForm::kPlain:
      return true;
    case LaneForm::kSse2:
      return VOXMILL_X86_SIMD != 0;
    case LaneForm::kAvx2:
#if VOXMILL_X86_SIMD
      return cpu_has_avx2();
#else
      return false;
#endif
  }
  return false;
}

void encode_lanes(const CodecSetup& setup, CodecState s[kEncodeLanes],
                  const std::uint8_t* const samples[kEncodeLanes], std::size_t n,
                  std::uint8_t* const bytes[kEncodeLanes]) {
  const LaneForm form = chosen_form();
#if VOXMILL_X86_SIMD
  if (form == LaneForm::kAvx2 || form == LaneForm::kSse2) {
    pick(setup, form == LaneForm::kAvx2)(setup, s, samples, n, bytes);
    return;
  }
#endif
  (void)form;
  encode_plain(setup, s, samples, n, bytes);
}

}  // namespace voxmill
