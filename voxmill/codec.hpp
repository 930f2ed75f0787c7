// The ZyXEL ADPCM codec: one program-wide state shared by encoder and decoder, the adaptation
// step, the quantiser with the bit packer (to_adpcm) and the decoder step (to_wav).
//
// All arithmetic on the estimate and the step size is 32-bit two's complement and wraps around;
// nothing is clamped except the decoded sample itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace voxmill {

// An allocator that leaves new bytes uninitialised: sample blocks are always filled completely
// right after they are sized, so zeroing them first would only cost time on long recordings.
// Blocks of many megabytes (an hour of samples) come from the system in large pages where it
// offers them, which saves most of the page faults of filling them.
void* allocate_samples(std::size_t bytes);
void free_samples(void* p, std::size_t bytes) noexcept;

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_samples(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_samples(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using SampleBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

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
// Decoded samples: `wav_pointer` of them in `wav_data`, whose logical capacity `wav_alloc`
// grows in steps of 1024, the last step stopping at 2^32 - 1 (wav_data.size() == wav_alloc; the
// vector may have reserved more).
extern SampleBuffer wav_data;
extern std::uint32_t wav_alloc;
extern std::uint32_t wav_pointer;

inline constexpr std::int32_t kMaxTbl2Bit[2] = {0x3800, 0x5600};

// Puts every variable back to its program-start value (for tests).
void reset_codec();

// Sets the state up for a conversion with code size selector `comp` (1: 2-bit, 2: 3-bit):
// CompBit, EstMax 0, Delta 5, Rdata 0, Rcnt 8, and for 2-bit codes MaxTbl[0..1] replaced by
// 0x3800 and 0x5600 (never restored; a run does one conversion). The sample buffer is untouched.
void start_codec(std::uint8_t comp);

// True when the ROM version selects the leak (strictly above 6.1; NaN leaves it off).
bool leak_on();

// The leak of the ROM versions above 6.1: est × 3973 / 4096, rounded, truncating toward zero.
std::int32_t leak(std::int32_t est);

// The code that the quantiser picks for sample `Edata` (0..255) from EstMax and Delta as they
// stand (before this sample's leak).
std::uint8_t quantise(std::int32_t Edata);

// The packer: adds one code of the current size to the bit stream and appends the byte to
// `DestFh` when it is complete.
void pack_code(std::uint8_t code, std::vector<std::uint8_t>& DestFh);

// The decoded sample of estimate `est`: the estimate limited to -8192..8191, over 64, plus 128.
std::uint8_t wav_sample(std::int32_t est);

// One adaptation step for code `DataBit` of the current code size: updates EstMax and Delta.
void adaptive(std::uint8_t DataBit);

// Encodes one sample (0..255): quantise, pack_code, adaptive. Every completed code byte is appended
// to `DestFh`. Bits of a byte not yet complete stay in Rdata.
void to_adpcm(std::int32_t Edata, std::vector<std::uint8_t>& DestFh);

// Encodes `n` samples in order: exactly what `n` calls of to_adpcm do (the same bytes and the
// same state afterwards), with the state kept in registers. Only 1 and 2 are valid for CompBit.
void to_adpcm_block(const std::uint8_t* samples, std::size_t n, std::vector<std::uint8_t>& DestFh);

// Decodes one code (its low 8 bits) and appends the sample to `wav_data`. Throws std::bad_alloc
// when the buffer cannot grow.
void to_wav(std::int32_t vdata);

// Decodes `count` codes in order: exactly what `count` calls of to_wav do, with the buffer
// grown to the same `wav_alloc`, but with the state kept in registers. Throws std::bad_alloc
// when the buffer cannot grow.
void to_wav_codes(const std::uint8_t* codes, std::size_t count);

}  // namespace voxmill
