// The rate converter in closed form: the source samples of each slot, and the kernels that make
// a range of slots from them.
#include "rate_map.hpp"

#include <cstring>
#include <iterator>

#include "narrow_cast.hpp"
#include "simd.hpp"

namespace voxmill {

RateMap::RateMap(std::uint32_t dstsize, std::uint32_t srcsize)
    : dst_(srcsize == 0 ? 0 : dstsize),
      src_(srcsize),
      q_(dst_ == 0 ? 0 : srcsize / dst_),
      r_(dst_ == 0 ? 0 : srcsize % dst_) {}

void RateMap::ceil_odd(std::uint64_t k, std::uint64_t a, std::uint64_t b, std::uint64_t& n,
                       std::uint64_t& e) {
  // (2k - 1) a / 2b = u + (2v - a) / 2b with k a = u b + v, where k a < 2^64 and 2v - a lies
  // in (-2^32, 2^33): no intermediate needs more than 64 bits.
  const std::uint64_t ka = k * a;
  const std::uint64_t u = ka / b;
  const auto t = static_cast<std::int64_t>(2 * (ka % b)) - static_cast<std::int64_t>(a);
  const auto b2 = static_cast<std::int64_t>(2 * b);
  const std::int64_t c = t >= 0 ? (t + b2 - 1) / b2 : -(-t / b2);  // ceil(t / 2b)
  n = static_cast<std::uint64_t>(static_cast<std::int64_t>(u) + c);
  e = static_cast<std::uint64_t>(b2 * c - t);
}

std::uint64_t RateMap::repeat_source(std::uint64_t j) const {
  // (2 s j + d) / 2d = u + (2v + d) / 2d with j s = u d + v, and the second part is 0 or 1.
  const std::uint64_t js = j * src_;
  const std::uint64_t v = js % dst_;
  return 1 + js / dst_ + (2 * v >= dst_ ? 1 : 0);
}

std::uint64_t RateMap::first_source(std::uint64_t i) const {
  if (i == 0) return 0;
  if (!averaging()) return repeat_source(i);
  if (i == 1) return 1;
  std::uint64_t n = 0;
  std::uint64_t e = 0;
  run_end(i - 1, n, e);
  return n + 1;
}

std::uint64_t RateMap::end_source(std::uint64_t i) const {
  if (i == 0) return 1;
  if (!averaging()) return repeat_source(i) + 1;
  std::uint64_t n = 0;
  std::uint64_t e = 0;
  run_end(i, n, e);
  return n + 2;
}

std::uint64_t RateMap::window_begin(std::uint64_t i0) const {
  const std::uint64_t f = first_source(i0);
  return f < src_ ? f : src_ - 1;
}

std::uint64_t RateMap::window_end(std::uint64_t i1) const {
  const std::uint64_t e = end_source(i1 - 1);
  return e < src_ ? e : src_;
}

std::uint64_t RateMap::slots_by(std::uint64_t from, std::uint64_t e) const {
  if (e >= src_) return dst_;
  // Windows only move on, so the slots that fit are a prefix: found by doubling a step from
  // `from`, then halving it, a few evaluations where a stream's piece holds only a few slots.
  auto fits = [&](std::uint64_t i) { return end_source(i) <= e; };
  if (from >= dst_ || !fits(from)) return from;
  std::uint64_t lo = from;  // fits
  std::uint64_t step = 1;
  while (lo + step < dst_ && fits(lo + step)) {
    lo += step;
    step *= 2;
  }
  for (std::uint64_t hi = lo + step < dst_ ? lo + step : dst_; hi - lo > 1;) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo + 1;
}

std::uint8_t RateMap::render_rest(std::uint64_t i, std::uint64_t before, const std::uint8_t* src,
                                  std::uint64_t s0) const {
  const std::uint64_t f = first_source(i);
  const std::uint64_t e = end_source(i);
  const std::uint64_t last = src_ - 1;
  const std::uint64_t in_src = (e <= last ? e : last + 1) - s0;
  std::uint64_t total = before + sum(src, static_cast<std::size_t>(in_src));
  // Reads past the end take the last sample.
  if (e > last + 1) total += (e - last - 1) * src[last - s0];
  return static_cast<std::uint8_t>(total / (e - f));
}

std::uint64_t RateMap::sum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t total = 0;
  std::size_t i = 0;
#if VOXMILL_X86_SIMD
  // psadbw against zero adds eight bytes into each 64-bit half; 16 bytes a step.
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  total = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) total += p[i];
  return total;
}

void RateMap::render(std::uint64_t i0, std::uint64_t i1, const std::uint8_t* src, std::uint64_t s0,
                     std::size_t count, std::uint8_t* out) const {
  if (i0 >= i1) return;
  std::uint64_t i = i0;
  if (i == 0) {
    *out++ = src[0 - s0];
    i = 1;
  }
  if (i == i1) return;
  if (averaging()) {
    render_average(i, i1, src, s0, count, out);
  } else {
    render_repeat(i, i1, src, s0, count, out);
  }
}

namespace {

// The runs of slots k >= 2 of a map with q = s / d <= kMaxFastQ, all of whose look-ahead lies
// before the source's end (the caller's `last`), q a constant where kQ is not 0. A run of q or
// q + 1 samples (c = 0 or 1) and its look-ahead are run[0 .. q + c]; added as the first q, then
// run[q + c], then c run[q], every load is inside the window whichever c is. The mean is a
// multiplication by the reciprocal of its count, floor(x / D) = (x m) >> 32 with
// m = floor(2^32 / D) + 1: the error x (m D - 2^32) / 2^32 D stays below 1 / D while x D < 2^32,
// which 255 (q + 2)^2 is.
constexpr std::uint64_t kMaxFastQ = 4000;

struct Runs {
  std::uint64_t q, d2, r2, last;
  std::uint64_t m[2];  // the reciprocals of q + 1 and q + 2
};

template <std::uint64_t kQ>
std::uint64_t average_runs(const Runs& runs, std::uint64_t k, std::uint64_t k1, std::uint64_t& n,
                           std::uint64_t& e, const std::uint8_t* src, std::uint64_t s0,
                           std::uint8_t*& out) {
  // Everything the loop reads is copied in: its stores are bytes, which may alias anything, and
  // would otherwise make the compiler reload each from memory for every slot.
  const std::uint64_t q = kQ != 0 ? kQ : runs.q;
  const std::uint64_t d2 = runs.d2;
  const std::uint64_t r2 = runs.r2;
  const std::uint64_t last = runs.last;
  const std::uint64_t m[2] = {runs.m[0], runs.m[1]};
  std::uint64_t nn = n;
  std::uint64_t ee = e;
  std::uint8_t* o = out;
  for (; k < k1; ++k) {
    const std::uint64_t c = r2 > ee ? 1 : 0;
    const std::uint64_t nk = nn + q + c;
    if (nk + 1 > last) break;
    const std::uint8_t* run = src + (nn + 1 - s0);
    std::uint64_t x = run[q + c] + c * run[q];
    if constexpr (kQ != 0) {
#pragma GCC unroll 8
      for (std::uint64_t i = 0; i < kQ; ++i) x += run[i];
    } else {
      for (std::uint64_t i = 0; i < q; ++i) x += run[i];
    }
    *o++ = static_cast<std::uint8_t>((x * m[c]) >> 32);
    ee = ee + (c != 0 ? d2 : 0) - r2;
    nn = nk;
  }
  n = nn;
  e = ee;
  out = o;
  return k;
}

#if VOXMILL_X86_SIMD
// Shrinking, eight slots at a time, for runs of up to 6 samples (a slot's window, with its
// look-ahead, is at most 8) and d < 2^30. From the run end n = n(k - 1) and its error term e,
// slot k - 1 + j (j = 1..8) reads samples n + 1 + O(j - 1) .. n + 1 + O(j) with
// O(j) = Q(j) + [R(j) > e], 2 j s = Q(j) 2d + R(j): the eight windows are constants and one
// comparison each, as n(k - 1 + j) follows from n(k - 1) in closed form. Each window's bytes
// come by two gathers of four, masked to its length, summed by multiply-adds; the mean is a
// multiplication by the reciprocal of the length, floor(x / L) = (x M) >> 16 with
// M = floor(2^16 / L) + 1, exact while x L < 2^16 (x <= 255 L, L <= 8). Renders slots [k, k1)
// while the eight windows' look-ahead lies before `last` and the gathers' bytes before `limit`
// (indices of the source); returns the slot it stopped at, n and e moved on to it.
__attribute__((target("avx2"))) std::uint64_t average_avx2(
    std::uint64_t q, std::uint64_t s, std::uint64_t d, std::uint64_t k, std::uint64_t k1,
    std::uint64_t& n, std::uint64_t& e, const std::uint8_t* src, std::uint64_t s0,
    std::uint64_t last, std::uint64_t limit, std::uint8_t*& out) {
  const std::uint64_t d2 = 2 * d;
  alignas(32) std::int32_t qa[8];
  alignas(32) std::int32_t ra[8];
  alignas(32) std::int32_t qb[8];
  alignas(32) std::int32_t rb[8];
  for (std::uint64_t j = 0; j < 8; ++j) {
    qa[j] = static_cast<std::int32_t>(2 * s * j / d2);
    ra[j] = static_cast<std::int32_t>(2 * s * j % d2);
    qb[j] = static_cast<std::int32_t>(2 * s * (j + 1) / d2);
    rb[j] = static_cast<std::int32_t>(2 * s * (j + 1) % d2);
  }
  const __m256i qav = _mm256_load_si256(reinterpret_cast<const __m256i*>(qa));
  const __m256i rav = _mm256_load_si256(reinterpret_cast<const __m256i*>(ra));
  const __m256i qbv = _mm256_load_si256(reinterpret_cast<const __m256i*>(qb));
  const __m256i rbv = _mm256_load_si256(reinterpret_cast<const __m256i*>(rb));
  const std::uint64_t q8 = 16 * s / d2;
  const std::uint64_t r8 = 16 * s % d2;
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i one8 = _mm256_set1_epi8(1);
  const __m256i one16 = _mm256_set1_epi16(1);
  const __m256i thirty_two = _mm256_set1_epi32(32);
  const __m256i four = _mm256_set1_epi32(4);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i long_run = _mm256_set1_epi32(static_cast<int>(q + 2));
  const auto m1 = static_cast<std::int32_t>(65536 / (q + 1) + 1);
  const auto m2 = static_cast<std::int32_t>(65536 / (q + 2) + 1);
  const __m256i recip = _mm256_set1_epi32(m1);
  const __m256i recip_step = _mm256_set1_epi32(m2 - m1);
  const __m256i lanes_0_4 = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  std::uint8_t* o = out;
  // The last window ends at n + 1 + O(8) <= n + q8 + 2, its gathers' bytes before
  // n + q8 + 10.
  while (k + 8 <= k1 && n + q8 + 2 <= last && n + q8 + 10 <= limit) {
    const __m256i ev = _mm256_set1_epi32(static_cast<int>(e));
    const __m256i from = _mm256_sub_epi32(qav, _mm256_cmpgt_epi32(rav, ev));
    const __m256i to = _mm256_sub_epi32(qbv, _mm256_cmpgt_epi32(rbv, ev));
    const __m256i len = _mm256_sub_epi32(_mm256_add_epi32(to, _mm256_set1_epi32(1)), from);
    const auto* base = reinterpret_cast<const int*>(src + (n + 1 - s0));
    const __m256i low = _mm256_i32gather_epi32(base, from, 1);
    const __m256i high = _mm256_i32gather_epi32(base, _mm256_add_epi32(from, four), 1);
    const __m256i bits = _mm256_slli_epi32(len, 3);
    const __m256i keep_low = _mm256_xor_si256(_mm256_sllv_epi32(ones, bits), ones);
    const __m256i keep_high = _mm256_xor_si256(
        _mm256_sllv_epi32(ones, _mm256_max_epi32(_mm256_sub_epi32(bits, thirty_two), zero)), ones);
    const __m256i pairs =
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(low, keep_low), one8),
                         _mm256_maddubs_epi16(_mm256_and_si256(high, keep_high), one8));
    const __m256i total = _mm256_madd_epi16(pairs, one16);
    const __m256i m =
        _mm256_add_epi32(recip, _mm256_and_si256(_mm256_cmpeq_epi32(len, long_run), recip_step));
    const __m256i mean = _mm256_srli_epi32(_mm256_mullo_epi32(total, m), 16);
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(mean, mean), zero);
    // Bytes 0-3 of each half hold slots 0-3 and 4-7.
    const __m128i slots = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(packed, lanes_0_4));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), slots);
    o += 8;
    k += 8;
    const std::uint64_t c = r8 > e ? 1 : 0;
    n += q8 + c;
    e = e + d2 * c - r8;
  }
  out = o;
  return k;
}
#endif

}  // namespace

void RateMap::render_average(std::uint64_t i0, std::uint64_t i1, const std::uint8_t* src,
                             std::uint64_t s0, std::size_t count, std::uint8_t* out) const {
  // From the run before slot i0 on, each run end follows from the last by the error term:
  // n(k + 1) = n(k) + q + (2r > e(k)), e(k + 1) = e(k) + 2d (that 1 or 0) - 2r. The first run
  // (slot 1) is the exception, taken from the closed form like any starting point.
  const std::uint64_t d2 = 2 * std::uint64_t{dst_};
  const std::uint64_t r2 = 2 * r_;
  const std::uint64_t last = src_ - 1;
  std::uint64_t n = 0;  // n(k - 1)
  std::uint64_t e = 0;
  if (i0 > 1) run_end(i0 - 1, n, e);
  // Any slot, and the rest of a range the fast loops leave: the look-ahead past the end, long
  // runs. Sums of a run stay within 32 bits while runs are below 2^24 samples.
  const bool narrow = q_ + 2 < (std::uint64_t{1} << 24);
  auto one_slot = [&](std::uint64_t k) {
    std::uint64_t nk = 0;
    if (k == 1) {
      run_end(1, nk, e);
    } else {
      const std::uint64_t c = r2 > e ? 1 : 0;
      nk = n + q_ + c;
      e = e + d2 * c - r2;
    }
    const std::uint8_t* run = src + (n + 1 - s0);
    const std::uint64_t len = nk - n;  // the run; the look-ahead follows it
    const std::uint64_t ahead = nk + 1 <= last ? nk + 1 : last;
    const std::uint32_t look = src[ahead - s0];
    if (narrow) {
      std::uint32_t m = look;
      if (len <= 32) {
        for (std::uint64_t j = 0; j < len; ++j) m += run[j];
      } else {
        m += static_cast<std::uint32_t>(sum(run, narrow_cast<std::size_t>(len)));
      }
      *out++ = static_cast<std::uint8_t>(m / static_cast<std::uint32_t>(len + 1));
    } else {
      const std::uint64_t m = look + sum(run, narrow_cast<std::size_t>(len));
      *out++ = static_cast<std::uint8_t>(m / (len + 1));
    }
    n = nk;
  };
  std::uint64_t k = i0;
  if (k == 1 && k < i1) one_slot(k++);
#if VOXMILL_X86_SIMD
  if (q_ + 2 <= 8 && dst_ < (std::uint64_t{1} << 30) && k + 8 <= i1 && cpu_has_avx2()) {
    k = average_avx2(q_, src_, dst_, k, i1, n, e, src, s0, last, s0 + count, out);
  }
#else
  (void)count;
#endif
  if (q_ <= kMaxFastQ && k < i1) {
    const std::uint64_t two32 = std::uint64_t{1} << 32;
    const Runs runs{q_, d2, r2, last, {two32 / (q_ + 1) + 1, two32 / (q_ + 2) + 1}};
    // Run lengths of 1 to 6 (the program's rates give 1, 2 and 4) have their kernel of a
    // constant length; the rest take the one that reads it from `runs`.
    using Kernel =
        std::uint64_t (*)(const Runs&, std::uint64_t, std::uint64_t, std::uint64_t&, std::uint64_t&,
                          const std::uint8_t*, std::uint64_t, std::uint8_t*&);
    static constexpr Kernel kKernels[] = {average_runs<0>, average_runs<1>, average_runs<2>,
                                          average_runs<3>, average_runs<4>, average_runs<5>,
                                          average_runs<6>};
    const Kernel kernel = q_ < std::size(kKernels) ? kKernels[q_] : kKernels[0];
    k = kernel(runs, k, i1, n, e, src, s0, out);
  }
  for (; k < i1; ++k) one_slot(k);
}

namespace {

#if VOXMILL_X86_SIMD
// The constants of the growing kernels for the sixteen slots from j on: Q(k) in `q`, and in `t`
// the bound 2d - R(k) - 1 that the error term must pass for slot k to read one sample further.
void repeat_offsets(std::uint64_t d, std::uint64_t s, std::int32_t* q, std::int32_t* t) {
  const std::uint64_t d2 = 2 * d;
  for (std::uint64_t k = 0; k < 16; ++k) {
    const std::uint64_t a = 2 * s * k;
    q[k] = static_cast<std::int32_t>(a / d2);
    t[k] = static_cast<std::int32_t>(d2 - a % d2 - 1);  // E >= 2d - R(k) is E > this
  }
}

// Growing, sixteen slots at a time: slot j + k reads sample p(j) + D(k) with
// D(k) = floor((E + 2 s k) / 2d), E = (2 s j + d) mod 2d the error term at slot j. With
// 2 s k = Q(k) 2d + R(k), D(k) = Q(k) + [E >= 2d - R(k)]: the sixteen offsets are constants and
// one comparison each, at most 15 (s <= d), so one byte shuffle of the sixteen samples from p(j)
// on makes the slots. Exact in 32-bit lanes while 2d < 2^31. Renders slots [j, i1) while their
// sixteen samples lie inside the window and before the source's end; returns the slot it
// stopped at, the state for it in p and e.
__attribute__((target("ssse3"))) std::uint64_t repeat_ssse3(std::uint64_t d, std::uint64_t s,
                                                            std::uint64_t j, std::uint64_t i1,
                                                            std::uint64_t& p, std::uint64_t& e,
                                                            const std::uint8_t* src,
                                                            std::uint64_t s0, std::uint64_t limit,
                                                            std::uint8_t*& out) {
  const std::uint64_t d2 = 2 * d;
  alignas(16) std::int32_t q[16];
  alignas(16) std::int32_t t[16];
  repeat_offsets(d, s, q, t);
  __m128i qv[4];
  __m128i tv[4];
  for (std::size_t r = 0; r < 4; ++r) {
    qv[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(q + 4 * r));
    tv[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 4 * r));
  }
  const std::uint64_t a16 = 32 * s;
  const std::uint64_t q16 = a16 / d2;
  const std::uint64_t r16 = a16 % d2;
  std::uint8_t* o = out;
  // The sixteen samples read for slots j .. j + 15 are p .. p + 15, all before the end.
  while (j + 16 <= i1 && p + 16 <= limit) {
    const __m128i ev = _mm_set1_epi32(static_cast<std::int32_t>(e));
    __m128i offset[4];
    for (std::size_t r = 0; r < 4; ++r) {
      offset[r] = _mm_sub_epi32(qv[r], _mm_cmpgt_epi32(ev, tv[r]));
    }
    const __m128i control = _mm_packus_epi16(_mm_packs_epi32(offset[0], offset[1]),
                                             _mm_packs_epi32(offset[2], offset[3]));
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (p - s0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(samples, control));
    o += 16;
    j += 16;
    e += r16;
    p += q16;
    if (e >= d2) {
      e -= d2;
      ++p;
    }
  }
  out = o;
  return j;
}

// The same, thirty-two slots at a time with AVX2: the two halves of a register take slots
// j .. j + 15 and j + 16 .. j + 31, each from its own sample and error term, and shuffle the
// sixteen samples loaded from there.
__attribute__((target("avx2"))) std::uint64_t repeat_avx2(std::uint64_t d, std::uint64_t s,
                                                          std::uint64_t j, std::uint64_t i1,
                                                          std::uint64_t& p, std::uint64_t& e,
                                                          const std::uint8_t* src, std::uint64_t s0,
                                                          std::uint64_t limit, std::uint8_t*& out) {
  const std::uint64_t d2 = 2 * d;
  alignas(16) std::int32_t q[16];
  alignas(16) std::int32_t t[16];
  repeat_offsets(d, s, q, t);
  __m256i qv[4];
  __m256i tv[4];
  for (std::size_t r = 0; r < 4; ++r) {
    qv[r] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(q + 4 * r)));
    tv[r] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 4 * r)));
  }
  const std::uint64_t a16 = 32 * s;
  const std::uint64_t q16 = a16 / d2;
  const std::uint64_t r16 = a16 % d2;
  // The state in registers: the stores are bytes, which may alias it.
  std::uint8_t* o = out;
  std::uint64_t pp = p;
  std::uint64_t ee = e;
  for (;;) {
    // The second half's sample and error term, sixteen slots on.
    std::uint64_t e1 = ee + r16;
    const std::uint64_t c1 = e1 >= d2 ? 1 : 0;
    e1 -= c1 * d2;
    const std::uint64_t p1 = pp + q16 + c1;
    if (j + 32 > i1 || p1 + 16 > limit) break;
    const __m256i ev = _mm256_setr_epi32(
        static_cast<std::int32_t>(ee), static_cast<std::int32_t>(ee), static_cast<std::int32_t>(ee),
        static_cast<std::int32_t>(ee), static_cast<std::int32_t>(e1), static_cast<std::int32_t>(e1),
        static_cast<std::int32_t>(e1), static_cast<std::int32_t>(e1));
    __m256i offset[4];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < 4; ++r) {
      offset[r] = _mm256_sub_epi32(qv[r], _mm256_cmpgt_epi32(ev, tv[r]));
    }
    const __m256i control = _mm256_packus_epi16(_mm256_packs_epi32(offset[0], offset[1]),
                                                _mm256_packs_epi32(offset[2], offset[3]));
    const __m256i samples = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(src + (p1 - s0)),
                                                reinterpret_cast<const __m128i*>(src + (pp - s0)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_shuffle_epi8(samples, control));
    o += 32;
    j += 32;
    ee = e1 + r16;
    const std::uint64_t c2 = ee >= d2 ? 1 : 0;
    ee -= c2 * d2;
    pp = p1 + q16 + c2;
  }
  p = pp;
  e = ee;
  out = o;
  return j;
}
#endif

}  // namespace

void RateMap::render_repeat(std::uint64_t i0, std::uint64_t i1, const std::uint8_t* src,
                            std::uint64_t s0, std::size_t count, std::uint8_t* out) const {
#if VOXMILL_X86_SIMD
  if (dst_ < (std::uint64_t{1} << 30) && i1 - i0 >= 32 && cpu_has_ssse3()) {
    // The error term of slot i0 >= 1: 2 s i0 + d = u 2d + E with i0 s = u' d + v.
    const std::uint64_t js = i0 * src_;
    const std::uint64_t v = js % dst_;
    std::uint64_t p = repeat_source(i0);
    std::uint64_t e = 2 * v >= dst_ ? 2 * v - dst_ : 2 * v + dst_;
    const std::uint64_t window = s0 + count;
    const std::uint64_t limit = window < src_ ? window : src_;
    std::uint8_t* o = out;
    std::uint64_t j = i0;
    if (cpu_has_avx2()) j = repeat_avx2(dst_, src_, j, i1, p, e, src, s0, limit, o);
    j = repeat_ssse3(dst_, src_, j, i1, p, e, src, s0, limit, o);
    out = o;
    i0 = j;
    if (i0 == i1) return;
  }
#else
  (void)count;
#endif
  // Counted per source sample: the slots j >= 1 that read sample p >= 2 begin at
  // J(p) = ceil((2p - 3) d / 2s), the least j with 2 s j + d >= 2d (p - 1); from one sample to
  // the next J gains q' = d / s, or q' + 1 by the error term, as n(k) does when shrinking.
  // Each sample's slots go out as one store of a splatted vector where they fit one.
  const std::uint64_t d = dst_;
  const std::uint64_t s = src_;
  const std::uint64_t q = d / s;
  const std::uint64_t r2 = 2 * (d % s);
  const std::uint64_t s2 = 2 * s;
  std::uint64_t p = repeat_source(i0);
  std::uint64_t next = 0;  // J(p + 1): the first slot of the next sample
  std::uint64_t e = 0;
  ceil_odd(p, d, s, next, e);
  std::uint8_t* o = out;
#if VOXMILL_X86_SIMD
  std::uint8_t* const end = out + (i1 - i0);
#endif
  std::uint64_t j = i0;
  while (j < i1 && p < s) {
    const std::uint64_t stop = next < i1 ? next : i1;
    const std::size_t k = narrow_cast<std::size_t>(stop - j);
    const std::uint8_t x = src[p - s0];
#if VOXMILL_X86_SIMD
    if (k <= 16 && end - o >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_set1_epi8(static_cast<char>(x)));
    } else {
      std::memset(o, x, k);
    }
#else
    std::memset(o, x, k);
#endif
    o += k;
    j = stop;
    ++p;
    const std::uint64_t c = r2 > e ? 1 : 0;
    next += q + c;
    e = e + s2 * c - r2;
  }
  // The slots past the end read the last sample.
  if (j < i1) std::memset(o, src[s - 1 - s0], narrow_cast<std::size_t>(i1 - j));
}

}  // namespace voxmill
