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

// The header checks in their order: `modus`, `byte_p_spl`, `bit_p_spl`, `format`. Prints the
// message of the first that fails and returns false; true when all four pass.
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
