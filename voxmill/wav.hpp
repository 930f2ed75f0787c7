// The fixed 44-byte WAV header, the program-wide template `wav` that the decoder writes from,
// and the loader that turns a WAV source into mono 8-bit samples at 9600 Hz, chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voxmill/sink.hpp"

namespace voxmill {

class InputFile;

inline constexpr std::size_t kWavHeaderSize = 44;

struct WAV_HD {
  char main_chunk[4];         // "RIFF"
  std::uint32_t main_length;  // file length minus 8
  char chunk_type[4];         // "WAVE"
  char sub_chunk[4];          // "fmt "
  std::uint32_t sub_length;   // 16
  std::uint16_t format;       // 1 = PCM
  std::uint16_t modus;        // channels
  std::uint32_t sample_fq;    // samples per second
  std::uint32_t byte_p_sec;
  std::uint16_t byte_p_spl;  // bytes of one channel's sample
  std::uint16_t bit_p_spl;
  char data_chunk[4];         // "data"
  std::uint32_t data_length;  // sample bytes
};

// Mono, 8-bit PCM at 9600 Hz, both lengths 0: the values the template holds at program start.
WAV_HD initial_wav();

// The program-wide template. The decoder sets its rate fields before writing it.
extern WAV_HD wav;

// Puts the template back to its program-start values (for tests).
void reset_wav();

// Field-by-field little-endian conversion between the header and its 44 bytes.
WAV_HD get_wav_header(const std::uint8_t* bytes44);
void put_wav_header(const WAV_HD& hd, std::uint8_t* bytes44);

}  // namespace voxmill

namespace voxmill {

// Rates below this leave the size formula without a divisor (the rate enters in whole tens).
inline constexpr std::uint32_t kMinSampleFq = 10;
// The rate converter takes counts below this; a larger target size is refused.
inline constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 30;

// WAVE_FORMAT_EXTENSIBLE: the format block names the real format in a sub-format GUID.
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// What the loader takes from a WAV file: the fields it checks and reduces by, and where the
// sample area lies (`offset` from the start of the file, `size` bytes; offset >= 44).
struct WavArea {
  WAV_HD hd;
  std::uint64_t offset;
  std::uint64_t size;
};

// Finds the header fields and the sample area of a file of at least 44 bytes whose first 44
// bytes are `head`, reading the chunk headers it needs from `src`. False when `src` cannot
// give them (it ended before its length).
//
// A well-formed RIFF/WAVE file ("RIFF" at 0, "WAVE" at 8, and a walk over the chunks from
// offset 12 -- each an id and a 32-bit little-endian size, an odd size followed by a pad byte
// -- that meets a "fmt " chunk of at least 16 bytes, then a "data" chunk) is read by its
// chunks: the fields come from the first "fmt " chunk, the samples are the "data" chunk's
// `data_length` bytes, or everything up to the end of the file when `data_length` is 0 or runs
// past it. Any other file (another id at 0 or 8, a chunk running past the end, a "fmt " chunk
// under 16 bytes, a "data" chunk before the "fmt " chunk or none at all) is read from the fixed
// header: the fields at offsets 20 to 35, the samples from offset 44 to the end.
//
// Either way, an extensible format block whose sub-format is PCM counts as format 1 (any other
// keeps 65534), and a stereo header whose `byte_p_spl` is the size of a whole frame (2 with 8
// bits, 4 with 16) has it replaced by the size of one channel's sample.
bool locate_samples(InputFile& src, const std::uint8_t* head, WavArea& area);

// True when the first 44 bytes alone settle the fields that locate_samples takes, whatever
// follows: the file is not a RIFF/WAVE one, or its first chunk is the format block and the
// format is not the extensible one. The loader then checks them before it reads further.
bool header_settles_fields(const std::uint8_t* head);

// The header checks in their order: `modus`, `byte_p_spl`, `bit_p_spl`, `format`, on fields as
// locate_samples gives them. Prints the message of the first that fails and returns false; true
// when all four pass.
bool check_wav_header(const WAV_HD& hd);

// A WAV source as the loader opened it: the checked fields, the sample area, the number of
// frames in it and the number of 9600 Hz samples the encoder gets from them.
struct WavInput {
  WAV_HD hd;
  std::uint64_t offset;
  std::uint32_t size;    // bytes of the sample area
  std::uint32_t frames;  // samples after the reduction to mono 8-bit
  std::uint32_t count;   // samples after the rate conversion (frames when the rate stays)
  bool convert;          // the rate is converted
};

// The loader's first half: takes its length and header (and the chunk headers) from `fp`,
// checks them and works out the counts, printing the loader's messages, the resampling line
// included. A source that is not a regular file, is 4 GiB or more, or cannot give its header
// gets "\nCan't read \"NAME\"." with the name `fp` was opened with (status 3). Returns 0 when
// there are samples to encode, else the status the run ends with: 4 for a refused file or one
// without samples (`in.count` 0), 3 as above; `fp` is then closed.
int open_wav(InputFile& fp, WavInput& in);

// The loader's second half: reads the sample area of `in` from `fp` in chunks, reduces each to
// mono 8-bit samples and converts their rate, handing the `in.count` samples to `sink` in
// pieces of at most Bresenham::kPiece. Closes `fp`. False when `fp` ends before the area does,
// or when the sink stops the stream.
bool read_samples(InputFile& fp, const WavInput& in, Sink sink);

// Reduces `frames` frames of `wav.modus` channels of `wav.byte_p_spl` bytes each, at `srcdata`,
// to one unsigned 8-bit sample per frame at `dst`. One-byte samples: the channels' mean,
// rounded down. Two-byte samples: signed 16-bit little-endian words, their mean rounded down,
// then taken to the nearest 8-bit step, min(255, (mean + 32768 + 128) >> 8), so silence stays
// at 128.
void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& wav,
            std::uint8_t* dst);

}  // namespace voxmill
