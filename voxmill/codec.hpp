// The ZyXEL ADPCM codec: one program-wide state shared by encoder and decoder, the adaptation
// step, the quantiser with the bit packer (to_adpcm) and the decoder step (to_wav).
#pragma once

#include <cstdint>
#include <vector>

namespace voxmill {

// Codec state. One instance per process; a conversion sets it up (see start_codec).
extern std::int32_t EstMax;
extern std::int32_t Delta;
extern std::uint8_t CompBit;
extern std::int32_t MaxTbl[4];
extern double rom_version;  // 6.11 until the command line replaces it
// The packer of the encoder.
extern std::int32_t Rdata;
extern std::uint8_t Rcnt;
// Decoded samples: `wav_pointer` of them in `wav_data`, whose logical capacity `wav_alloc`
// grows in steps of 1024.
extern std::vector<std::uint8_t> wav_data;
extern std::uint32_t wav_alloc;
extern std::uint32_t wav_pointer;

// Puts every variable back to its program-start value (for tests).
void reset_codec();

// Sets the state up for a conversion with code size selector `comp` (1: 2-bit, 2: 3-bit).
void start_codec(std::uint8_t comp);

void adaptive(std::uint8_t DataBit);

// Encodes one sample (0..255); every completed code byte is appended to `DestFh`.
void to_adpcm(std::int32_t Edata, std::vector<std::uint8_t>& DestFh);

// Decodes one code (its low 8 bits) and appends the sample to `wav_data`.
void to_wav(std::int32_t vdata);

}  // namespace voxmill
