// Voice file to WAV: zvd2wav reads the voice file's header, then streams its codes in chunks
// through the code cutting, the decoder and the rate converter into the WAV writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine.hpp"  // EngineEnd
#include "input_file.hpp"
#include "unpack.hpp"  // cut_codes
#include "zvd.hpp"     // kCodeRate, code_count, count_fits

namespace voxmill {

class OutputFile;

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

// What both decoders share: the voice file's header read and checked, the destination named
// and opened, a WAV header of `bits` (8 or 16) bits per sample at `freq` Hz written with the
// final lengths, the resampling line, then `decode` writes the samples of the codes into `out`,
// and the output is finished or discarded as zvd2wav() says. A count whose samples do not fit
// the WAV file's lengths is refused as too many (at 9600 Hz) or as a rate not usable. `decode`
// returns how its run ended and may throw std::bad_alloc.
struct VoiceCodes {
  std::uint32_t size;     // code bytes, from offset 16
  std::uint64_t n;        // codes
  std::uint32_t freq;     // output rate
  std::uint32_t dstsize;  // output samples
};
using DecodeCodes = EngineEnd (*)(InputFile& fp, const VoiceCodes& codes, OutputFile& out);
int write_wav_file(std::string& fn, InputFile& fp, std::uint32_t freq, unsigned bits,
                   OutputFile& out, DecodeCodes decode);

// The serial decoders read the code bytes in pieces of kCodeBytes: whole groups of three, so
// that only the last piece can end inside one; 3-bit codes make at most 8 / 3 as many codes.
inline constexpr std::size_t kCodeBytes = std::size_t{3} << 12;
inline constexpr std::size_t kMaxCodes = kCodeBytes * 4;

// Reads the `size` code bytes of `fp` from offset 16 piece by piece, cuts each into codes of
// code size `comp` and hands them on as piece(const std::uint8_t* codes, std::size_t count,
// std::uint32_t left), `left` the code bytes still to read (0 with the last piece). Returns
// kSourceFailed when a read fails, kWriteFailed when `piece` returns false, else kDone. Throws
// std::bad_alloc.
template <typename Piece>
EngineEnd stream_codes(InputFile& fp, std::uint8_t comp, std::uint32_t size, Piece&& piece) {
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kCodeBytes]);
  const std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[kMaxCodes]);
  std::uint64_t at = kZvdHeaderSize;
  for (std::uint32_t left = size; left > 0;) {
    const std::size_t k = left < kCodeBytes ? left : kCodeBytes;
    if (!fp.read_at(at, bytes.get(), k)) return EngineEnd::kSourceFailed;
    at += k;
    left -= static_cast<std::uint32_t>(k);
    const std::size_t count = cut_codes(comp, bytes.get(), k, codes.get());
    if (!piece(static_cast<const std::uint8_t*>(codes.get()), count, left)) {
      return EngineEnd::kWriteFailed;
    }
  }
  return EngineEnd::kDone;
}

}  // namespace voxmill
