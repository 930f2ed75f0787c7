// The codec and the rate converter written out plainly, one sample or code at a time, as the
// design describes them: the reference that the tests hold the program's block code to. They
// work on the program's own codec state. Only the tests have them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxmill {

// Decoded samples of the plain decoder: `wav_pointer` of them in `wav_data`, whose capacity
// `wav_alloc` grows in steps of 1024 as the design's buffer does.
extern std::vector<std::uint8_t> wav_data;
extern std::uint32_t wav_alloc;
extern std::uint32_t wav_pointer;

// Empties the plain decoder's buffer (reset_codec leaves it alone).
void reset_reference();

// The code that the quantiser picks for sample `Edata` (0..255) from EstMax and Delta as they
// stand (before this sample's leak).
std::uint8_t quantise(std::int32_t Edata);

// The packer: adds one code of the current size to the bit stream and appends the byte to
// `DestFh` when it is complete.
void pack_code(std::uint8_t code, std::vector<std::uint8_t>& DestFh);

// One adaptation step for code `DataBit` of the current code size: updates EstMax and Delta.
void adaptive(std::uint8_t DataBit);

// Encodes one sample (0..255): quantise, pack_code, adaptive.
void to_adpcm(std::int32_t Edata, std::vector<std::uint8_t>& DestFh);

// Decodes one code (its low 8 bits) and appends the sample to `wav_data`.
void to_wav(std::int32_t vdata);

// The program's block encoder and decoder with the plain forms' interfaces: bytes appended to
// `DestFh`, samples appended to `wav_data`.
void to_adpcm_block(const std::uint8_t* samples, std::size_t n, std::vector<std::uint8_t>& DestFh);
void to_wav_codes(const std::uint8_t* codes, std::size_t count);

// The rate converter stepping its error term one slot at a time, in 64 bits.
void plain_bresenham(std::uint8_t* dstdata, std::uint32_t dstsize, const std::uint8_t* srcdata,
                     std::uint32_t srcsize);

class InputFile;

// The loader's two halves run as the program runs them, collecting the samples the encoder
// would get in `vdata`: the status, with `vdata` left empty when the run would stop before
// encoding. A source that ends early is reported as the encoder reports it.
int load_samples(InputFile& fp, std::vector<std::uint8_t>& vdata);
// The same on the bytes of a whole WAV file in memory.
int load_samples(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& vdata);

}  // namespace voxmill
