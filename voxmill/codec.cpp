#include "voxmill/codec.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace voxmill {

namespace {

constexpr std::int32_t kStoredMaxTbl[4] = {0x399A, 0x3A9F, 0x4D14, 0x6607};
constexpr std::uint32_t kGrowStep = 1024;

// Estimate and step size travel as unsigned values so that every sum and product wraps
// modulo 2^32 as the codec requires; they are converted to signed only where the sign matters
// (shifts, the division, comparisons).
inline std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

inline std::uint32_t leak_of(std::uint32_t est) {
  // A division, not a shift: it truncates toward zero, so -1 leaks to 0 and -17 to -15 where a
  // shift by 12 would give -1 and -16. Decoders reproduce the encoder only with this.
  return static_cast<std::uint32_t>(as_signed(est * 3973u + 2048u) / 4096);
}

// The working copy of the state for a run of samples or codes. The multipliers are copied too:
// the sample stores would otherwise make the compiler reload them for every code.
struct Step {
  std::uint32_t est;
  std::uint32_t delta;
  std::uint32_t mult[4];
  std::uint8_t sign_mask;  // CompBit × 2: the sign bit, and the number of magnitude levels
};

Step load_step() {
  Step s{static_cast<std::uint32_t>(EstMax), static_cast<std::uint32_t>(Delta), {}, 0};
  for (int i = 0; i < 4; ++i) s.mult[i] = static_cast<std::uint32_t>(MaxTbl[i]);
  s.sign_mask = static_cast<std::uint8_t>(CompBit * 2);
  return s;
}

void store_step(const Step& s) {
  EstMax = as_signed(s.est);
  Delta = as_signed(s.delta);
}

// The adaptation step of the block decoder, written without branches on the code
// (speech gives the branch predictor no pattern to learn). adaptive() below is the same step
// written out plainly; the tests hold the two together.
template <bool Leak>
inline void adapt(Step& s, std::uint8_t DataBit) {
  if constexpr (Leak) s.est = leak_of(s.est);
  const std::uint32_t down = (DataBit & s.sign_mask) != 0 ? ~0u : 0u;
  // Masked to the table: a code of the current size never has other bits here.
  const std::uint32_t TmpData = DataBit & ~s.sign_mask & 3u;
  // An odd step size rounds the half step up for up-steps.
  s.est += s.delta & 1u & ~down;
  const std::int32_t TmpDelta = as_signed(s.delta * s.mult[TmpData] + 8192u) >> 14;
  const std::uint32_t TmpMax =
      static_cast<std::uint32_t>(as_signed(s.delta) >> 1) + TmpData * s.delta;
  s.est += (TmpMax ^ down) - down;  // minus TmpMax for a down-step
  s.delta = static_cast<std::uint32_t>(TmpDelta);
}

inline std::uint8_t sample_of(std::uint32_t est) {
  const std::int32_t Wdata = std::clamp(as_signed(est), -8192, 8191);
  return static_cast<std::uint8_t>((Wdata >> 6) + 128);
}

// Raises wav_alloc in steps of 1024 until `needed` samples fit, as growing one sample at a time
// would, and sizes the storage to match.
void grow_to(std::uint64_t needed) {
  if (needed <= wav_alloc) return;
  // The count and capacity are 32-bit; past that the buffer cannot grow.
  if (needed > UINT32_MAX) throw std::bad_alloc();
  const std::uint64_t steps = (needed - wav_alloc + kGrowStep - 1) / kGrowStep;
  // The last step stops at the largest 32-bit capacity.
  const std::uint64_t alloc = std::min<std::uint64_t>(wav_alloc + steps * kGrowStep, UINT32_MAX);
  wav_data.resize(static_cast<std::size_t>(alloc));
  wav_alloc = static_cast<std::uint32_t>(alloc);
}

template <int CB, bool Leak>
void encode_block(const std::uint8_t* samples, std::size_t n, std::vector<std::uint8_t>& out) {
  constexpr std::uint32_t kLevels = CB * 2;  // also the sign bit
  constexpr std::uint32_t kBits = CB + 1;
  Step s = load_step();
  std::uint32_t r = static_cast<std::uint32_t>(Rdata);
  std::uint32_t rcnt = Rcnt;
  const std::size_t start = out.size();
  out.resize(start + n * kBits / 8 + 1);
  std::uint8_t* dst = out.data() + start;
  for (std::size_t i = 0; i < n; ++i) {
    // The quantiser (quantise() is its plain form) and the adaptation of adapt, merged and
    // without branches on the data: the sign and the magnitude go from the search straight
    // into the adaptation instead of being packed into a code and taken apart again, which
    // shortens the chain from one sample to the next.
    std::uint32_t d = (std::uint32_t{samples[i]} - 128u) * 64u + 32u - s.est;
    const std::uint32_t alive = d != 0 ? 1u : 0u;  // a difference of 0 is the up-code 0
    const std::uint32_t down = as_signed(d) < 0 ? ~0u : 0u;
    d = (d ^ down) - down;
    // Each further level needs every subtraction before it to have left d positive; the k-th
    // is formed from d directly, so the tests do not wait on one another.
    std::uint32_t level = alive;
    std::uint32_t m = 0;
    for (std::uint32_t k = 1; k < kLevels; ++k) {
      level &= as_signed(d - k * s.delta) > 0 ? 1u : 0u;
      m += level;
    }
    const std::uint32_t code = (kLevels & down) | m;

    // CB + 1 shifts; the byte completed on the way (at most one) is written out.
    r = (r & 0xFF00u) | (code << (7 - CB));
    if (rcnt > kBits) {
      r <<= kBits;
      rcnt -= kBits;
    } else {
      r <<= rcnt;
      *dst++ = static_cast<std::uint8_t>(r >> 8);
      r <<= kBits - rcnt;
      rcnt = 8 - (kBits - rcnt);
    }

    if constexpr (Leak) s.est = leak_of(s.est);
    s.est += s.delta & 1u & ~down;  // an odd step size rounds the half step up for up-steps
    const std::int32_t TmpDelta = as_signed(s.delta * s.mult[m] + 8192u) >> 14;
    const std::uint32_t TmpMax = static_cast<std::uint32_t>(as_signed(s.delta) >> 1) + m * s.delta;
    s.est += (TmpMax ^ down) - down;  // minus TmpMax for a down-step
    s.delta = static_cast<std::uint32_t>(TmpDelta);
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  store_step(s);
  Rdata = as_signed(r);
  Rcnt = static_cast<std::uint8_t>(rcnt);
}

template <bool Leak>
void decode_block(const std::uint8_t* codes, std::size_t count, std::uint8_t* out) {
  Step s = load_step();
  for (std::size_t i = 0; i < count; ++i) {
    adapt<Leak>(s, codes[i]);
    out[i] = sample_of(s.est);
  }
  store_step(s);
}

constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{8} << 20;

}  // namespace

void* allocate_samples(std::size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  void* p = ::operator new (bytes, std::align_val_t{kLargePage});
  // Only advice: without large pages the block is just slower to fill.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void free_samples(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeBlock) {
    ::operator delete(p);
  } else {
    ::operator delete (p, std::align_val_t{kLargePage});
  }
}

std::int32_t EstMax = 0;
std::int32_t Delta = 5;
std::uint8_t CompBit = 0;
std::int32_t MaxTbl[4] = {kStoredMaxTbl[0], kStoredMaxTbl[1], kStoredMaxTbl[2], kStoredMaxTbl[3]};
double rom_version = 6.11;
std::int32_t Rdata = 0;
std::uint8_t Rcnt = 8;
SampleBuffer wav_data;
std::uint32_t wav_alloc = 0;
std::uint32_t wav_pointer = 0;

void reset_codec() {
  EstMax = 0;
  Delta = 5;
  CompBit = 0;
  for (int i = 0; i < 4; ++i) MaxTbl[i] = kStoredMaxTbl[i];
  rom_version = 6.11;
  Rdata = 0;
  Rcnt = 8;
  SampleBuffer().swap(wav_data);
  wav_alloc = 0;
  wav_pointer = 0;
}

void start_codec(std::uint8_t comp) {
  CompBit = comp;
  if (comp == 1) {
    MaxTbl[0] = kMaxTbl2Bit[0];
    MaxTbl[1] = kMaxTbl2Bit[1];
  }
  EstMax = 0;
  Delta = 5;
  Rdata = 0;
  Rcnt = 8;
}

bool leak_on() { return rom_version > 6.1; }

std::int32_t leak(std::int32_t est) { return as_signed(leak_of(static_cast<std::uint32_t>(est))); }

std::uint8_t wav_sample(std::int32_t est) { return sample_of(static_cast<std::uint32_t>(est)); }

void adaptive(std::uint8_t DataBit) {
  std::uint32_t est = static_cast<std::uint32_t>(EstMax);
  const std::uint32_t delta = static_cast<std::uint32_t>(Delta);
  if (leak_on()) est = leak_of(est);
  const std::uint8_t SignBit = DataBit & (CompBit * 2);
  // Masked to the table: a code of the current size never has other bits here.
  const std::uint8_t TmpData = static_cast<std::uint8_t>(DataBit & ~(CompBit * 2) & 3);
  // An odd step size rounds the half step up for up-steps.
  if ((delta & 1u) != 0 && SignBit == 0) est += 1;
  const std::int32_t TmpDelta =
      as_signed(delta * static_cast<std::uint32_t>(MaxTbl[TmpData]) + 8192u) >> 14;
  const std::uint32_t TmpMax = static_cast<std::uint32_t>(as_signed(delta) >> 1) + TmpData * delta;
  if (SignBit != 0) {
    est -= TmpMax;
  } else {
    est += TmpMax;
  }
  EstMax = as_signed(est);
  Delta = TmpDelta;
}

std::uint8_t quantise(std::int32_t Edata) {
  // The difference to the estimate as the previous step left it, before this sample's leak.
  // +32 aims at the middle of the 64 estimates that decode back to the sample.
  std::uint32_t d =
      (static_cast<std::uint32_t>(Edata) - 128u) * 64u + 32u - static_cast<std::uint32_t>(EstMax);
  if (d == 0) return 0;
  std::uint8_t TmpCompBit = static_cast<std::uint8_t>(CompBit * 2);
  std::uint8_t code = 0;
  if (as_signed(d) < 0) {
    d = 0u - d;
    code = static_cast<std::uint8_t>(CompBit * 2);
  }
  for (;;) {
    d -= static_cast<std::uint32_t>(Delta);
    if (as_signed(d) <= 0) break;
    if (--TmpCompBit == 0) break;
    ++code;
  }
  return code;
}

void pack_code(std::uint8_t code, std::vector<std::uint8_t>& DestFh) {
  // The byte being assembled stays in bits 15-8; bits of bytes already written are dropped.
  std::uint32_t r = static_cast<std::uint32_t>(Rdata) & 0xFF00u;
  // The code's top bit goes to bit 7; each shift moves one code bit into the byte at 15-8.
  r |= static_cast<std::uint32_t>(code) << (7 - CompBit);
  for (int i = 0; i <= CompBit; ++i) {
    r <<= 1;
    if (--Rcnt == 0) {
      DestFh.push_back(static_cast<std::uint8_t>(r >> 8));
      Rcnt = 8;
    }
  }
  Rdata = as_signed(r);
}

void to_adpcm(std::int32_t Edata, std::vector<std::uint8_t>& DestFh) {
  const std::uint8_t code = quantise(Edata);
  pack_code(code, DestFh);
  adaptive(code);
}

void to_adpcm_block(const std::uint8_t* samples, std::size_t n, std::vector<std::uint8_t>& DestFh) {
  // The ROM version and the code size cannot change during a conversion, so both are settled
  // once for the whole block.
  const bool leak = leak_on();
  if (CompBit == 1) {
    leak ? encode_block<1, true>(samples, n, DestFh) : encode_block<1, false>(samples, n, DestFh);
  } else {
    leak ? encode_block<2, true>(samples, n, DestFh) : encode_block<2, false>(samples, n, DestFh);
  }
}

void to_wav(std::int32_t vdata) {
  adaptive(static_cast<std::uint8_t>(vdata));
  if (wav_pointer == wav_alloc) grow_to(static_cast<std::uint64_t>(wav_alloc) + 1);
  wav_data[wav_pointer] = sample_of(static_cast<std::uint32_t>(EstMax));
  ++wav_pointer;
}

void to_wav_codes(const std::uint8_t* codes, std::size_t count) {
  if (count == 0) return;
  grow_to(static_cast<std::uint64_t>(wav_pointer) + count);
  std::uint8_t* out = wav_data.data() + wav_pointer;
  if (leak_on()) {
    decode_block<true>(codes, count, out);
  } else {
    decode_block<false>(codes, count, out);
  }
  wav_pointer += static_cast<std::uint32_t>(count);
}

}  // namespace voxmill
