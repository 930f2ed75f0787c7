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

// Output sample counts from this limit on are refused: the rate converter takes counts below
// 2^30, and it keeps the WAV length fields within 32 bits.
inline constexpr std::uint64_t kMaxOutputSamples = std::uint64_t{1} << 30;

// The number of codes that `size` code bytes hold with code size `comp` (1: 2-bit, else 3-bit):
// four per byte; or eight per group of three bytes, a last group of one or two bytes giving the
// two or five codes whose bits are all there.
std::uint64_t code_count(std::uint8_t comp, std::uint32_t size);

// Cuts `size` code bytes into codes of the current code size (CompBit) in stream order and
// decodes them into wav_data, as to_wav does one at a time. Never reads past `size` bytes.
// Throws std::bad_alloc when the sample buffer cannot grow.
void decode_codes(const std::uint8_t* data, std::uint32_t size);

// The number of output samples for `n` decoded ones at `freq` Hz: n × freq / 9600, rounded
// down. Returns false after printing a refusal when the rate cannot be used: `freq` 0, a
// count of 0 from a non-zero `n`, or a count (or `n`) of kMaxOutputSamples or more.
bool output_count(std::uint64_t n, std::uint32_t freq, std::uint32_t& dstsize);

// Replaces the decoded samples (at 9600 Hz) by `dstsize` samples at `freq` Hz with bresenham,
// printing the resampling line. Does nothing at 9600 Hz or without samples. Throws
// std::bad_alloc.
void resample_output(std::uint32_t freq, std::uint32_t dstsize);

// Decodes the `size` code bytes at `data` (code size from zvd.comp, 1 or 2) and writes the WAV
// file named by `fn`, rewritten with ".WAV", at `freq` samples per second; both length fields
// are filled in once the samples are written. Returns the exit status: 0 when done or when the
// file cannot be created (after its message); 1 for an unusable rate (refused before the file
// is created); 3 when memory runs out or a write fails (the incomplete file is removed).
int save_wav(const std::uint8_t* data, std::uint32_t size, std::string& fn, std::uint32_t freq);

// Reads the voice file from `fp` (taken over and closed) and writes the WAV file named by `fn`
// (rewritten with ".WAV") at `freq` samples per second. Prints its own messages; returns the
// exit status: as save_wav, and also 0 for a file shorter than its header or an unsupported
// compression (refused, no output), 3 when the source cannot be read whole.
int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq);

// The decoder without the disk: turns the bytes of a whole voice file into the bytes of the WAV
// file that zvd2wav would write, with the same messages (except the destination name) and
// statuses. `wav_file` is left empty when nothing would be written.
int zvd_to_wav_bytes(const std::uint8_t* file, std::size_t n, std::uint32_t freq,
                     std::vector<std::uint8_t>& wav_file);

}  // namespace voxmill
