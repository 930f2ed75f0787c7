// The ZyXEL ADPCM codec: its program-wide state, the adaptation step, the block encoder with
// its bit packer and the block decoder.
#include "codec.hpp"

#include <algorithm>

namespace voxmill {

namespace {

constexpr std::int32_t kStoredMaxTbl[4] = {0x399A, 0x3A9F, 0x4D14, 0x6607};

// Estimate and step size travel as unsigned values so that every sum and product wraps
// modulo 2^32 as the codec requires; they are converted to signed only where the sign matters
// (shifts, the division, comparisons).
inline std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

inline std::uint32_t leak_of(std::uint32_t est) {
  // A division, not a shift: it truncates toward zero, so -1 leaks to 0 and -17 to -15 where a
  // shift by 12 would give -1 and -16. Decoders reproduce the encoder only with this.
  return static_cast<std::uint32_t>(as_signed(est * 3973u + 2048u) / 4096);
}

// The working copy of the state for a block of samples or codes. The multipliers are copied
// too: the stores of the results would otherwise make the compiler reload them for every code.
struct Step {
  std::uint32_t est;
  std::uint32_t delta;
  std::uint32_t mult[4];
};

Step load_step(const CodecSetup& setup, const CodecState& state) {
  Step s{state.est, state.delta, {}};
  for (int i = 0; i < 4; ++i) s.mult[i] = setup.mult[i];
  return s;
}

// The adaptation step for a code of magnitude `m` (0..3) whose sign is `down` (all ones for a
// down-step, else 0), written without branches on the code: speech gives the branch predictor
// no pattern to learn. The encoder and the decoder both run exactly this.
template <bool Leak>
inline void adapt(Step& s, std::uint32_t m, std::uint32_t down) {
  if constexpr (Leak) s.est = leak_of(s.est);
  s.est += s.delta & 1u & ~down;  // an odd step size rounds the half step up for up-steps
  const std::int32_t TmpDelta = as_signed(s.delta * s.mult[m] + 8192u) >> 14;
  const std::uint32_t TmpMax = static_cast<std::uint32_t>(as_signed(s.delta) >> 1) + m * s.delta;
  s.est += (TmpMax ^ down) - down;  // minus TmpMax for a down-step
  s.delta = static_cast<std::uint32_t>(TmpDelta);
}

inline std::uint8_t sample_of(std::uint32_t est) {
  const std::int32_t Wdata = std::clamp(as_signed(est), -8192, 8191);
  return static_cast<std::uint8_t>((Wdata >> 6) + 128);
}

template <int CB, bool Leak>
std::size_t encode_block(const CodecSetup& setup, CodecState& state, const std::uint8_t* samples,
                         std::size_t n, std::uint8_t* bytes) {
  constexpr std::uint32_t kLevels = CB * 2;  // also the sign bit
  constexpr std::uint32_t kBits = CB + 1;
  Step s = load_step(setup, state);
  std::uint32_t r = state.rdata;
  std::uint32_t rcnt = state.rcnt;
  std::uint8_t* dst = bytes;
  for (std::size_t i = 0; i < n; ++i) {
    // The quantiser, without branches on the data: the difference to the estimate as the
    // previous step left it (before this sample's leak), +32 aiming at the middle of the 64
    // estimates that decode back to the sample. Its sign and magnitude go from the search
    // straight into the adaptation instead of being packed into a code and taken apart again,
    // which shortens the chain from one sample to the next.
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

    // The packer: the byte being assembled stays in bits 15-8, the code's top bit goes to bit
    // 7, and CB + 1 shifts move it in; the byte completed on the way (at most one) is stored.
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

    adapt<Leak>(s, m, down);
  }
  state.est = s.est;
  state.delta = s.delta;
  state.rdata = r;
  state.rcnt = rcnt;
  return static_cast<std::size_t>(dst - bytes);
}

template <bool Leak>
void decode_block(const CodecSetup& setup, CodecState& state, const std::uint8_t* codes,
                  std::size_t n, std::uint8_t* out) {
  Step s = load_step(setup, state);
  const std::uint32_t sign = static_cast<std::uint32_t>(setup.comp) * 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t code = codes[i];
    const std::uint32_t down = (code & sign) != 0 ? ~0u : 0u;
    // Masked to the table: a code of the current size never has other bits here.
    adapt<Leak>(s, code & ~sign & 3u, down);
    out[i] = sample_of(s.est);
  }
  state.est = s.est;
  state.delta = s.delta;
}

}  // namespace

std::int32_t EstMax = 0;
std::int32_t Delta = 5;
std::uint8_t CompBit = 0;
std::int32_t MaxTbl[4] = {kStoredMaxTbl[0], kStoredMaxTbl[1], kStoredMaxTbl[2], kStoredMaxTbl[3]};
double rom_version = 6.11;
std::int32_t Rdata = 0;
std::uint8_t Rcnt = 8;

void reset_codec() {
  EstMax = 0;
  Delta = 5;
  CompBit = 0;
  for (int i = 0; i < 4; ++i) MaxTbl[i] = kStoredMaxTbl[i];
  rom_version = 6.11;
  Rdata = 0;
  Rcnt = 8;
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

CodecSetup codec_setup() {
  CodecSetup setup{{}, CompBit, leak_on()};
  for (int i = 0; i < 4; ++i) setup.mult[i] = static_cast<std::uint32_t>(MaxTbl[i]);
  return setup;
}

CodecState codec_state() {
  return {static_cast<std::uint32_t>(EstMax), static_cast<std::uint32_t>(Delta),
          static_cast<std::uint32_t>(Rdata), Rcnt};
}

void set_codec_state(const CodecState& s) {
  EstMax = as_signed(s.est);
  Delta = as_signed(s.delta);
  Rdata = as_signed(s.rdata);
  Rcnt = static_cast<std::uint8_t>(s.rcnt);
}

std::size_t encode_run(const CodecSetup& setup, CodecState& s, const std::uint8_t* samples,
                       std::size_t n, std::uint8_t* bytes) {
  // The ROM version and the code size cannot change during a conversion, so both are settled
  // once for the whole block. Only 1 and 2 are valid for the code size.
  if (setup.comp == 1) {
    return setup.leak ? encode_block<1, true>(setup, s, samples, n, bytes)
                      : encode_block<1, false>(setup, s, samples, n, bytes);
  }
  return setup.leak ? encode_block<2, true>(setup, s, samples, n, bytes)
                    : encode_block<2, false>(setup, s, samples, n, bytes);
}

void decode_run(const CodecSetup& setup, CodecState& s, const std::uint8_t* codes, std::size_t n,
                std::uint8_t* samples) {
  if (setup.leak) {
    decode_block<true>(setup, s, codes, n, samples);
  } else {
    decode_block<false>(setup, s, codes, n, samples);
  }
}

std::size_t to_adpcm_block(const std::uint8_t* samples, std::size_t n, std::uint8_t* bytes) {
  CodecState s = codec_state();
  const std::size_t k = encode_run(codec_setup(), s, samples, n, bytes);
  set_codec_state(s);
  return k;
}

void to_wav_block(const std::uint8_t* codes, std::size_t n, std::uint8_t* samples) {
  CodecState s = codec_state();
  decode_run(codec_setup(), s, codes, n, samples);
  set_codec_state(s);
}

}  // namespace voxmill
