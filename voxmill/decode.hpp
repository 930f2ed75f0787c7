// Voice file to WAV: zvd2wav reads the voice file, save_wav decodes, resamples and writes.
// The steps between reading and writing work on bytes in memory, so the whole decoder can also
// run without a disk (zvd_to_wav_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voxmill {

class InputFile;

// The most samples a WAV file holds: its length fields are 32-bit, and main_length is 36 more
// than the count.
inline constexpr std::uint64_t kMaxWavSamples = UINT32_MAX - 36;
// The most samples the decoder holds before a rate conversion: they are counted in 32 bits, and
// the rate converter takes any such count.
inline constexpr std::uint64_t kMaxDecodedSamples = UINT32_MAX;

// The number of codes that `size` code bytes hold with code size `comp` (1: 2-bit, else 3-bit):
// four per byte; or eight per group of three bytes, a last group of one or two bytes giving the
// two or five codes whose bits are all there.
std::uint64_t code_count(std::uint8_t comp, std::uint32_t size);

// Cuts `size` code bytes into codes of the current code size (CompBit) in stream order and
// decodes them into wav_data, as to_wav does one at a time. Never reads past `size` bytes.
// Throws std::bad_alloc when the sample buffer cannot grow.
void decode_codes(const std::uint8_t* data, std::uint32_t size);

// Whether `n` decoded samples are few enough whatever the rate: at 9600 Hz they go into the WAV
// file as they are (at most kMaxWavSamples), at any other rate they must first be held
// (kMaxDecodedSamples). Prints nothing.
bool count_fits(std::uint64_t n, std::uint32_t freq);

// The number of output samples for `n` decoded ones at `freq` Hz: n × freq / 9600, rounded
// down. Returns false when the rate cannot be used for them: `freq` 0, a count of 0 from a
// non-zero `n`, or more than kMaxWavSamples (also when `n` does not pass count_fits). Prints
// the refusal unless `quiet`.
bool output_count(std::uint64_t n, std::uint32_t freq, std::uint32_t& dstsize, bool quiet = false);

// Replaces the decoded samples (at 9600 Hz) by `dstsize` samples at `freq` Hz with bresenham,
// printing the resampling line. Does nothing at 9600 Hz or without samples. Throws
// std::bad_alloc.
void resample_output(std::uint32_t freq, std::uint32_t dstsize);

// Decodes the `size` code bytes at `data` (code size from zvd.comp, 1 or 2) and writes the WAV
// file named by `fn`, rewritten with ".WAV", at `freq` samples per second; both length fields
// are filled in once the samples are written. Returns the exit status: 0 when done or when the
// file cannot be created (after its message); 0 also for more codes than can be decoded at
// that rate (" to NOTHING, because N samples are too many"), and 1 for an unusable rate, both
// refused before the file is created and before `data` is looked at; 3 when memory runs out
// or a write fails (the destination is left as it was).
int save_wav(const std::uint8_t* data, std::uint32_t size, std::string& fn, std::uint32_t freq);

// Reads the voice file from `fp` (taken over and closed) and writes the WAV file named by `fn`
// (rewritten with ".WAV") at `freq` samples per second. Prints its own messages; returns the
// exit status: as save_wav, and also 0 for a file shorter than its header or an unsupported
// compression (refused, no output), 3 when the source cannot be read whole. A file that
// save_wav refuses for its size is refused before its codes are read.
int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq);

// The decoder without the disk: turns the bytes of a whole voice file into the bytes of the WAV
// file that zvd2wav would write, with the same messages (except the destination name) and
// statuses. `wav_file` is left empty when nothing would be written.
int zvd_to_wav_bytes(const std::uint8_t* file, std::size_t n, std::uint32_t freq,
                     std::vector<std::uint8_t>& wav_file);

}  // namespace voxmill
