// Voice file to WAV: zvd2wav reads the voice file's header, then streams its codes in chunks
// through the code cutting, the decoder and the rate converter into the WAV writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "unpack.hpp"  // cut_codes

namespace voxmill {

class InputFile;
class OutputFile;

// The most samples a WAV file holds: its length fields are 32-bit, and main_length is 36 more
// than the count.
inline constexpr std::uint64_t kMaxWavSamples = UINT32_MAX - 36;
// The most samples the decoder gives the rate converter: they are counted in 32 bits, and the
// converter takes any such count.
inline constexpr std::uint64_t kMaxDecodedSamples = UINT32_MAX;

// The number of codes that `size` code bytes hold with code size `comp` (1: 2-bit, else 3-bit):
// four per byte; or eight per group of three bytes, a last group of one or two bytes giving the
// two or five codes whose bits are all there.
std::uint64_t code_count(std::uint8_t comp, std::uint32_t size);

// Whether `n` decoded samples are few enough whatever the rate: at 9600 Hz they go into the WAV
// file as they are (at most kMaxWavSamples), at any other rate they go through the converter
// (kMaxDecodedSamples). Prints nothing.
bool count_fits(std::uint64_t n, std::uint32_t freq);

// The number of output samples for `n` decoded ones at `freq` Hz: n × freq / 9600, rounded
// down. Returns false when the rate cannot be used for them: `freq` 0, a count of 0 from a
// non-zero `n`, or more than kMaxWavSamples (also when `n` does not pass count_fits). Prints
// the refusal.
bool output_count(std::uint64_t n, std::uint32_t freq, std::uint32_t& dstsize);

// Reads the voice file from `fp` (taken over and closed) and writes the WAV file named by `fn`
// (rewritten with ".WAV"; the name "-" is standard output and stays as it is) at `freq` samples
// per second through `out` (unopened). The header goes out with the final lengths, and a file
// has them filled in again once the samples are written. Prints its own messages and returns
// the exit status:
//   kStatusOk          the file was written whole;
//   kStatusRefused     a file shorter than its header, an unsupported compression, or more codes
//                      than can be decoded at that rate (nothing is created for these);
//   kStatusUsage       a rate not usable for the count (nothing is created either);
//   kStatusCantCreate  the file cannot be created;
//   kStatusFailed      the source cannot be read whole, memory runs out or a write fails (the
//                      destination is left as it was).
int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out);

// What both decoders share. open_voice_file reads the voice file's header from `fp` and checks
// it (the compression, a count of codes that suits `freq` and is at most `max_codes`), then sets
// the codec up: kStatusOk with the code data's `size` in bytes and its `n` codes, else the
// refusal's status, its message printed and `fp` closed. finish_wav ends a decoding whose
// samples are all written: `fp` closed, the lengths written again where the output can seek
// back, and the output finished as zvd2wav says.
int open_voice_file(InputFile& fp, std::uint32_t freq, std::uint64_t max_codes, std::uint32_t& size,
                    std::uint64_t& n);
int finish_wav(InputFile& fp, OutputFile& out, const std::string& fn);

}  // namespace voxmill
