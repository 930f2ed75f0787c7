// The fixed 44-byte WAV header, the program-wide template `wav` that the decoder writes from,
// and the loader `resample` that turns a WAV file into mono 8-bit samples at 9600 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The bytes of a WAV file as the loader holds them: its first 44 bytes (the fixed header) and
// the rest, which need not follow them in memory.
struct WavBytes {
  const std::uint8_t* head;  // kWavHeaderSize bytes
  const std::uint8_t* rest;  // the bytes from offset 44 on
  std::size_t rest_size;

  std::size_t size() const { return kWavHeaderSize + rest_size; }
  // Copies `n` bytes from offset `at` of the file to `dst`; at + n <= size().
  void copy(std::size_t at, std::uint8_t* dst, std::size_t n) const;
};

// What the loader takes from a WAV file: the fields it checks and reduces by, and where the
// sample area lies (`offset` from the start of the file, `size` bytes; offset >= 44).
struct WavArea {
  WAV_HD hd;
  std::size_t offset;
  std::size_t size;
};

// Finds the header fields and the sample area of a file of at least 44 bytes.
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
WavArea locate_samples(const WavBytes& file);

// True when the first 44 bytes alone settle the fields that locate_samples takes, whatever
// follows: the file is not a RIFF/WAVE one, or its first chunk is the format block and the
// format is not the extensible one. The loader then checks them before it reads further.
bool header_settles_fields(const std::uint8_t* head);

// The loader: reads the whole WAV file from `fp` (taken over and closed on every path), checks
// the header, reduces the data to mono 8-bit samples and brings them to 9600 Hz. Prints its own
// messages. A source that cannot be read whole (not a regular file, 4 GiB or more, a failed or
// short read) gets "\nCan't read \"NAME\"." with the name `fp` was opened with, and the run
// ends with status 3, as it does when memory runs out ("\nOut of memory."). Returns the exit
// status the run ends with if it stops here; `vdata` is left empty when there is nothing to
// encode (a refused file), else it holds the samples.
int resample(std::vector<std::uint8_t>& vdata, InputFile& fp);

// The loader on a whole WAV file held in memory (`size` bytes at `file`): every check, message
// and status of `resample` that does not concern reading the file; a block of 4 GiB or more is
// refused as `resample` refuses such a file, naming `src_name`. For fuzzing and tests.
int load_wav(const std::uint8_t* file, std::size_t size, std::vector<std::uint8_t>& vdata,
             const char* src_name = "");

// The header checks in their order: `modus`, `byte_p_spl`, `bit_p_spl`, `format`, on fields as
// locate_samples gives them. Prints the message of the first that fails and returns false; true
// when all four pass.
bool check_wav_header(const WAV_HD& hd);

// Everything after the sample area has been read: the reduction of `srcsize` bytes at `area`
// (which it overwrites) and the rate conversion, with their messages. `hd` has passed
// check_wav_header. Fills `vdata` and returns 0, or leaves it empty and returns the status the
// run ends with (0 after a refusal or with no samples, 3 when memory runs out).
int convert_samples(const WAV_HD& hd, std::uint8_t* area, std::uint32_t srcsize,
                    std::vector<std::uint8_t>& vdata);

// Reduces `srcsize` raw sample bytes in place to one unsigned 8-bit sample per frame of
// `wav.modus` channels of `wav.byte_p_spl` bytes each, and stores the number of frames in
// `srcsize`; bytes after the last whole frame are dropped. One-byte samples: the channels'
// mean, rounded down. Two-byte samples: signed 16-bit little-endian words, their mean rounded
// down, then taken to the nearest 8-bit step, min(255, (mean + 32768 + 128) >> 8), so silence
// stays at 128.
void resize(std::uint8_t* srcdata, std::uint32_t& srcsize, const WAV_HD& wav);

}  // namespace voxmill
