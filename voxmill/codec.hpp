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

// to_adpcm_block and to_wav_block over `s` instead of the program-wide state.
std::size_t encode_run(const CodecSetup& setup, CodecState& s, const std::uint8_t* samples,
                       std::size_t n, std::uint8_t* bytes);
void decode_run(const CodecSetup& setup, CodecState& s, const std::uint8_t* codes, std::size_t n,
                std::uint8_t* samples);

}  // namespace voxmill
