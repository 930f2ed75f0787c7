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
  std::uint16_t byte_p_spl;   // bytes of one channel's sample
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

// The loader: reads the whole WAV file from `fp` (taken over and closed on every path), checks
// the header, reduces the data to mono 8-bit samples and brings them to 9600 Hz. Prints its own
// messages. Returns the exit status the run ends with if it stops here; `vdata` is left empty
// when there is nothing to encode (a refused file), else it holds the samples.
int resample(std::vector<std::uint8_t>& vdata, InputFile& fp);

}  // namespace voxmill
