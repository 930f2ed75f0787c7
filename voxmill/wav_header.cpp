// The fixed WAV header: the program-wide template and the field-by-field conversion between the
// record and its 44 bytes.
#include "wav_header.hpp"

#include <cstring>

#include "bytes.hpp"

namespace voxmill {

// Moves each header field to or from an explicit byte offset, so struct padding and host byte
// order never reach the 44 bytes. `constinit` makes a non-constant initializer a compile error.
constinit WAV_HD wav = initial_wav();

void reset_wav() { wav = initial_wav(); }

// Leaves the ids and lengths in `hd` alone, so a chunk walk can overlay these fields on a header
// already filled.
void get_format_fields(const std::uint8_t* fmt, WAV_HD& hd) {
  hd.format = bytes::get_u16le(fmt + 0);
  hd.modus = bytes::get_u16le(fmt + 2);
  hd.sample_fq = bytes::get_u32le(fmt + 4);
  hd.byte_p_sec = bytes::get_u32le(fmt + 8);
  hd.byte_p_spl = bytes::get_u16le(fmt + 12);
  hd.bit_p_spl = bytes::get_u16le(fmt + 14);
}

// Checks nothing: ids and lengths are taken as found.
WAV_HD get_wav_header(const std::uint8_t* b) {
  WAV_HD hd{};
  std::memcpy(hd.main_chunk, b + 0, 4);
  hd.main_length = bytes::get_u32le(b + 4);
  std::memcpy(hd.chunk_type, b + 8, 4);
  std::memcpy(hd.sub_chunk, b + 12, 4);
  hd.sub_length = bytes::get_u32le(b + 16);
  get_format_fields(b + 20, hd);
  std::memcpy(hd.data_chunk, b + 36, 4);
  hd.data_length = bytes::get_u32le(b + 40);
  return hd;
}

// Derives nothing: rates and lengths must be set beforehand.
void put_wav_header(const WAV_HD& hd, std::uint8_t* b) {
  std::memcpy(b + 0, hd.main_chunk, 4);
  bytes::put_u32le(b + 4, hd.main_length);
  std::memcpy(b + 8, hd.chunk_type, 4);
  std::memcpy(b + 12, hd.sub_chunk, 4);
  bytes::put_u32le(b + 16, hd.sub_length);
  bytes::put_u16le(b + 20, hd.format);
  bytes::put_u16le(b + 22, hd.modus);
  // 9600 is 0x2580, stored as 80 25 00 00.
  bytes::put_u32le(b + 24, hd.sample_fq);
  bytes::put_u32le(b + 28, hd.byte_p_sec);
  bytes::put_u16le(b + 32, hd.byte_p_spl);
  bytes::put_u16le(b + 34, hd.bit_p_spl);
  std::memcpy(b + 36, hd.data_chunk, 4);
  bytes::put_u32le(b + 40, hd.data_length);
}

}  // namespace voxmill
