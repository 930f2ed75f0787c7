// The ZyXEL ADPCM codec: one program-wide state shared by encoder and decoder, one adaptation
// step that both run, the quantiser with the bit packer (to_adpcm_block) and the decoder
// (to_wav_block). The codec knows nothing of files or memory: it turns samples into code bytes
// and codes into samples, block by block, in buffers its caller provides.
//
// All arithmetic on the estimate and the step size is 32-bit two's complement and wraps around;
// nothing is clamped except the decoded sample itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

// Codec state. One instance per process; a conversion sets it up (see start_codec).
extern std::int32_t EstMax;     // estimate, in 1/64 of a sample step; sample = 128 + EstMax/64
extern std::int32_t Delta;      // step size, same units
extern std::uint8_t CompBit;    // 1: 2-bit codes, 2: 3-bit codes
extern std::int32_t MaxTbl[4];  // step-size multipliers, 14 fraction bits
extern double rom_version;      // 6.11 until the command line replaces it
// The packer of the encoder: bits 15-8 of Rdata hold the byte being assembled, Rcnt the number
// of bits it still lacks.
extern std::int32_t Rdata;
extern std::uint8_t Rcnt;

inline constexpr std::int32_t kMaxTbl2Bit[2] = {0x3800, 0x5600};

// Puts every variable back to its program-start value (for tests).
void reset_codec();

// Sets the state up for a conversion with code size selector `comp` (1: 2-bit, 2: 3-bit):
// CompBit, EstMax 0, Delta 5, Rdata 0, Rcnt 8, and for 2-bit codes MaxTbl[0..1] replaced by
// 0x3800 and 0x5600 (never restored; a run does one conversion).
void start_codec(std::uint8_t comp);

// True when the ROM version selects the leak (strictly above 6.1; NaN leaves it off).
bool leak_on();

// The leak of the ROM versions above 6.1: est × 3973 / 4096, rounded, truncating toward zero.
std::int32_t leak(std::int32_t est);

// The decoded sample of estimate `est`: the estimate limited to -8192..8191, over 64, plus 128.
std::uint8_t wav_sample(std::int32_t est);

// Room for the code bytes that `n` samples complete with either code size: n × 3 / 8 (3-bit
// codes, the larger), plus one for the bits the packer already holds.
inline constexpr std::size_t max_code_bytes(std::size_t n) { return n * 3 / 8 + 1; }

// Encodes `n` samples (0..255) in order: for each, the quantiser picks a code from EstMax and
// Delta as the previous sample left them, the packer adds it to the bit stream, and the
// adaptation step follows. Every byte completed on the way is stored at `bytes` (room for
// max_code_bytes(n)); returns their number. Bits of a byte not yet complete stay in Rdata.
// Only 1 and 2 are valid for CompBit.
std::size_t to_adpcm_block(const std::uint8_t* samples, std::size_t n, std::uint8_t* bytes);

// Decodes `n` codes (each in the low bits of its byte) in order into `n` samples at `samples`:
// the adaptation step, then the sample of the new estimate.
void to_wav_block(const std::uint8_t* codes, std::size_t n, std::uint8_t* samples);

// The same codec over a state of its own, for a stretch of a recording coded apart from the
// program-wide one (the engine's jobs carry one per chunk). The settings that cannot change
// during a conversion are taken once from the program-wide variables by codec_setup; the state
// is what moves from one sample or code to the next. to_adpcm_block and to_wav_block are these
// runs over the program-wide state.
struct CodecSetup {
  std::uint32_t mult[4];  // MaxTbl
  std::uint8_t comp;      // CompBit
  bool leak;              // leak_on()
};
struct CodecState {
  std::uint32_t est;    // EstMax
  std::uint32_t delta;  // Delta
  std::uint32_t rdata;  // Rdata (the encoder's packer only)
  std::uint32_t rcnt;   // Rcnt (the encoder's packer only)
  bool operator==(const CodecState&) const = default;
};
CodecSetup codec_setup();
CodecState codec_state();
void set_codec_state(const CodecState& s);

// The state every conversion starts in: estimate 0, step size 5, the packer empty (Rdata 0,
// Rcnt 8). A run that starts elsewhere (a chunk's guess, a search from a recording's start)
// starts from this one too.
constexpr CodecState start_state() { return {0, 5, 0, 8}; }

// The adaptation step, the one scalar form that every user of the codec runs: the encoder and
// the decoders here, the best-sound search, its decoder. It is split where a search needs to
// stop: the leak once per state, then the estimate and the step size after each code tried.
// Estimate and step size are unsigned so that every sum and product wraps modulo 2^32 as the
// codec requires; they are taken as signed only where the sign matters (shifts, the division,
// comparisons, the output limit). The AVX2 decoder (lanes.hpp) keeps a vector form of the same
// arithmetic beside this one, held to it by its tests.

// The leak of the ROM versions above 6.1: est × 3973 / 4096, rounded, as a division that
// truncates toward zero (so -1 leaks to 0 and -17 to -15, where a shift would give -1 and -16).
inline std::uint32_t leak_step(std::uint32_t est) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(est * 3973u + 2048u) / 4096);
}

// The estimate after a code of magnitude `m` (0..3) whose sign is `down` (all ones for a
// down-step, else 0), from the estimate `est` after the leak and the step size `delta` before
// the step: up by ceil(delta / 2) + m × delta, down by floor(delta / 2) + m × delta. Written
// without branches on the code: speech gives the branch predictor no pattern to learn.
inline std::uint32_t estimate_step(std::uint32_t est, std::uint32_t delta, std::uint32_t m,
                                   std::uint32_t down) {
  const std::uint32_t change =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(delta) >> 1) + m * delta;
  return est + (delta & 1u & ~down) + ((change ^ down) - down);
}

// The step size after a code whose magnitude selects the multiplier `mult` (MaxTbl's entry):
// delta × mult with 14 fraction bits, rounded half up.
inline std::uint32_t delta_step(std::uint32_t delta, std::uint32_t mult) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(delta * mult + 8192u) >> 14);
}

// The whole step for a code of magnitude `m` and sign mask `down`, on `est` and `delta`, with
// the multipliers `mult` (a copy the caller keeps close: setup.mult, or its own).
template <bool Leak>
inline void adapt_step(std::uint32_t& est, std::uint32_t& delta, const std::uint32_t* mult,
                       std::uint32_t m, std::uint32_t down) {
  est = estimate_step(Leak ? leak_step(est) : est, delta, m, down);
  delta = delta_step(delta, mult[m]);
}

// A code taken apart: `sign` is the sign bit of the code size (sign_bit(setup): 2 for 2-bit
// codes, 4 for 3-bit ones), code_magnitude the bits below it (masked to the table: a code of
// the current size never has other bits), code_down the sign as a mask (all ones for a
// down-step). The sign bit is a parameter so that a loop can hold it in a register.
inline std::uint32_t sign_bit(const CodecSetup& setup) { return std::uint32_t{setup.comp} * 2; }
inline std::uint32_t code_magnitude(std::uint32_t code, std::uint32_t sign) {
  return code & ~sign & 3u;
}
inline std::uint32_t code_down(std::uint32_t code, std::uint32_t sign) {
  return (code & sign) != 0 ? ~0u : 0u;
}

// The estimate limited to the decoder's output range, -8192..8191: the one clamp, applied to
// what is played, never to the state.
inline std::int32_t limited_estimate(std::uint32_t est) {
  const auto e = static_cast<std::int32_t>(est);
  return e < -8192 ? -8192 : e > 8191 ? 8191 : e;
}

// The estimates the decoder reaches on `n` codes from `s`, one after each (the full-precision
// counterpart of decode_run's samples); `s` becomes the state after them.
void decode_estimates(const CodecSetup& setup, CodecState& s, const std::uint8_t* codes,
                      std::size_t n, std::int32_t* est);

// to_adpcm_block and to_wav_block over `s` instead of the program-wide state.
std::size_t encode_run(const CodecSetup& setup, CodecState& s, const std::uint8_t* samples,
                       std::size_t n, std::uint8_t* bytes);
void decode_run(const CodecSetup& setup, CodecState& s, const std::uint8_t* codes, std::size_t n,
                std::uint8_t* samples);

}  // namespace voxmill
