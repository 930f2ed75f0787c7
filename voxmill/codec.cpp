#include "voxmill/codec.hpp"

#include <new>

namespace voxmill {

namespace {

constexpr std::int32_t kStoredMaxTbl[4] = {0x399A, 0x3A9F, 0x4D14, 0x6607};
constexpr std::uint32_t kGrowStep = 1024;

// Estimate and step size travel as unsigned values so that every sum and product wraps
// modulo 2^32 as the codec requires; they are converted to signed only where the sign matters
// (shifts, the division, comparisons).
inline std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

struct Step {
  std::uint32_t est;
  std::uint32_t delta;
};

inline std::uint32_t leak_of(std::uint32_t est) {
  // A division, not a shift: it truncates toward zero, so -1 leaks to 0 and -17 to -15 where a
  // shift by 12 would give -1 and -16. Decoders reproduce the encoder only with this.
  return static_cast<std::uint32_t>(as_signed(est * 3973u + 2048u) / 4096);
}

inline void adapt(Step& s, std::uint8_t DataBit, std::uint8_t sign_mask, bool leak) {
  if (leak) s.est = leak_of(s.est);
  const std::uint8_t SignBit = DataBit & sign_mask;
  // Masked to the table: a code of the current size never has other bits here.
  const std::uint8_t TmpData = static_cast<std::uint8_t>(DataBit & ~sign_mask & 3u);
  // An odd step size rounds the half step up for up-steps.
  if ((s.delta & 1u) != 0 && SignBit == 0) s.est += 1;
  const std::uint32_t mult = static_cast<std::uint32_t>(MaxTbl[TmpData]);
  const std::int32_t TmpDelta = as_signed(s.delta * mult + 8192u) >> 14;
  const std::uint32_t TmpMax =
      static_cast<std::uint32_t>(as_signed(s.delta) >> 1) + TmpData * s.delta;
  s.est = SignBit != 0 ? s.est - TmpMax : s.est + TmpMax;
  s.delta = static_cast<std::uint32_t>(TmpDelta);
}

inline std::uint8_t sample_of(std::uint32_t est) {
  std::int32_t Wdata = as_signed(est);
  Wdata = Wdata > 8191 ? 8191 : Wdata;
  Wdata = Wdata < -8192 ? -8192 : Wdata;
  return static_cast<std::uint8_t>((Wdata >> 6) + 128);
}

// Raises wav_alloc in steps of 1024 until `needed` samples fit, as growing one sample at a time
// would, and sizes the storage to match.
void grow_to(std::uint64_t needed) {
  if (needed <= wav_alloc) return;
  const std::uint64_t steps = (needed - wav_alloc + kGrowStep - 1) / kGrowStep;
  const std::uint64_t alloc = wav_alloc + steps * kGrowStep;
  // The count and capacity are 32-bit; past that the buffer cannot grow.
  if (alloc > UINT32_MAX) throw std::bad_alloc();
  wav_data.resize(static_cast<std::size_t>(alloc));
  wav_alloc = static_cast<std::uint32_t>(alloc);
}

}  // namespace

std::int32_t EstMax = 0;
std::int32_t Delta = 5;
std::uint8_t CompBit = 0;
std::int32_t MaxTbl[4] = {kStoredMaxTbl[0], kStoredMaxTbl[1], kStoredMaxTbl[2],
                          kStoredMaxTbl[3]};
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
  Step s{static_cast<std::uint32_t>(EstMax), static_cast<std::uint32_t>(Delta)};
  adapt(s, DataBit, static_cast<std::uint8_t>(CompBit * 2), leak_on());
  EstMax = as_signed(s.est);
  Delta = as_signed(s.delta);
}

std::uint8_t quantise(std::int32_t Edata) {
  // The difference to the estimate as the previous step left it, before this sample's leak.
  // +32 aims at the middle of the 64 estimates that decode back to the sample.
  std::uint32_t d = (static_cast<std::uint32_t>(Edata) - 128u) * 64u + 32u -
                    static_cast<std::uint32_t>(EstMax);
  if (d == 0) return 0;
  const std::uint8_t levels = static_cast<std::uint8_t>(CompBit * 2);
  std::uint8_t TmpCompBit = levels;
  std::uint8_t code = 0;
  if (as_signed(d) < 0) {
    d = 0u - d;
    code = levels;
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

void to_wav(std::int32_t vdata) {
  adaptive(static_cast<std::uint8_t>(vdata));
  if (wav_pointer == wav_alloc) grow_to(static_cast<std::uint64_t>(wav_alloc) + 1);
  wav_data[wav_pointer] = sample_of(static_cast<std::uint32_t>(EstMax));
  ++wav_pointer;
}

void to_wav_codes(const std::uint8_t* codes, std::size_t count) {
  if (count == 0) return;
  grow_to(static_cast<std::uint64_t>(wav_pointer) + count);
  Step s{static_cast<std::uint32_t>(EstMax), static_cast<std::uint32_t>(Delta)};
  const std::uint8_t sign_mask = static_cast<std::uint8_t>(CompBit * 2);
  // The ROM version cannot change during a conversion, so the test is made once.
  const bool leak = leak_on();
  std::uint8_t* out = wav_data.data() + wav_pointer;
  for (std::size_t i = 0; i < count; ++i) {
    adapt(s, codes[i], sign_mask, leak);
    out[i] = sample_of(s.est);
  }
  EstMax = as_signed(s.est);
  Delta = as_signed(s.delta);
  wav_pointer += static_cast<std::uint32_t>(count);
}

}  // namespace voxmill
