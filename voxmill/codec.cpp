// The ZyXEL ADPCM codec: its program-wide state, the adaptation step, the block encoder with
// its bit packer and the block decoder.
#include "codec.hpp"

namespace voxmill {

namespace {

constexpr std::int32_t kStoredMaxTbl[4] = {0x399A, 0x3A9F, 0x4D14, 0x6607};

inline std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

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

// The adaptation step (codec.hpp's adapt_step) on the working copy, its multipliers indexed in
// place so that the copy stays in registers.
template <bool Leak>
inline void adapt(Step& s, std::uint32_t m, std::uint32_t down) {
  s.est = estimate_step(Leak ? leak_step(s.est) : s.est, s.delta, m, down);
  s.delta = delta_step(s.delta, s.mult[m]);
}

inline std::uint8_t sample_of(std::uint32_t est) {
  return static_cast<std::uint8_t>((limited_estimate(est) >> 6) + 128);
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
  const std::uint32_t sign = sign_bit(setup);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t code = codes[i];
    adapt<Leak>(s, code_magnitude(code, sign), code_down(code, sign));
    out[i] = sample_of(s.est);
  }
  state.est = s.est;
  state.delta = s.delta;
}

template <bool Leak>
void estimates_block(const CodecSetup& setup, CodecState& state, const std::uint8_t* codes,
                     std::size_t n, std::int32_t* est) {
  Step s = load_step(setup, state);
  const std::uint32_t sign = sign_bit(setup);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t code = codes[i];
    adapt<Leak>(s, code_magnitude(code, sign), code_down(code, sign));
    est[i] = as_signed(s.est);
  }
  state.est = s.est;
  state.delta = s.delta;
}

}  // namespace

std::int32_t EstMax = as_signed(start_state().est);
std::int32_t Delta = as_signed(start_state().delta);
std::uint8_t CompBit = 0;
std::int32_t MaxTbl[4] = {kStoredMaxTbl[0], kStoredMaxTbl[1], kStoredMaxTbl[2], kStoredMaxTbl[3]};
double rom_version = 6.11;
std::int32_t Rdata = as_signed(start_state().rdata);
std::uint8_t Rcnt = static_cast<std::uint8_t>(start_state().rcnt);

void reset_codec() {
  set_codec_state(start_state());
  CompBit = 0;
  for (int i = 0; i < 4; ++i) MaxTbl[i] = kStoredMaxTbl[i];
  rom_version = 6.11;
}

void start_codec(std::uint8_t comp) {
  CompBit = comp;
  if (comp == 1) {
    MaxTbl[0] = kMaxTbl2Bit[0];
    MaxTbl[1] = kMaxTbl2Bit[1];
  }
  set_codec_state(start_state());
}

bool leak_on() { return rom_version > 6.1; }

std::int32_t leak(std::int32_t est) {
  return as_signed(leak_step(static_cast<std::uint32_t>(est)));
}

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

void decode_estimates(const CodecSetup& setup, CodecState& s, const std::uint8_t* codes,
                      std::size_t n, std::int32_t* est) {
  if (setup.leak) {
    estimates_block<true>(setup, s, codes, n, est);
  } else {
    estimates_block<false>(setup, s, codes, n, est);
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
