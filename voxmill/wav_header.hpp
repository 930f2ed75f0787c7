// The fixed 44-byte WAV header: its record, its bytes, and the program-wide template `wav` that
// the decoder writes from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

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

// Mono, 8-bit PCM at 9600 Hz, both lengths 0: the values the template holds at program start,
// a constant, so the template is set before any code runs.
constexpr WAV_HD initial_wav() {
  return WAV_HD{.main_chunk = {'R', 'I', 'F', 'F'},
                .main_length = 0,
                .chunk_type = {'W', 'A', 'V', 'E'},
                .sub_chunk = {'f', 'm', 't', ' '},
                .sub_length = 16,
                .format = 1,
                .modus = 1,
                .sample_fq = 9600,
                .byte_p_sec = 9600,
                .byte_p_spl = 1,
                .bit_p_spl = 8,
                .data_chunk = {'d', 'a', 't', 'a'},
                .data_length = 0};
}

// The program-wide template. The decoder sets its rate fields before writing it.
extern WAV_HD wav;

// Puts the template back to its program-start values (for tests).
void reset_wav();

// Field-by-field little-endian conversion between the header and its 44 bytes.
WAV_HD get_wav_header(const std::uint8_t* bytes44);
void put_wav_header(const WAV_HD& hd, std::uint8_t* bytes44);

// The six fields of a format block, from its first 16 bytes: at offset 20 of the fixed header,
// or at the start of a "fmt " chunk's data.
void get_format_fields(const std::uint8_t* fmt, WAV_HD& hd);

}  // namespace voxmill
