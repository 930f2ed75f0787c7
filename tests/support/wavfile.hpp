// Input files built in the tests' code: WAV files of any header and voice files of any
// compression, with honest lengths, and deterministic signals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct WavLayout {
  std::uint16_t format = 1;
  std::uint16_t modus = 1;
  std::uint32_t sample_fq = 9600;
  std::uint16_t byte_p_spl = 1;
  std::uint16_t bit_p_spl = 8;
};

// The 44-byte header of `layout` with lengths that match `data_bytes` sample bytes.
std::vector<std::uint8_t> wav_header(const WavLayout& layout, std::uint32_t data_bytes);

// A whole WAV file: the header, then `data`.
std::vector<std::uint8_t> wav_file(const WavLayout& layout, const std::vector<std::uint8_t>& data);

// A format block of `layout` with byte_p_spl as given: 16 bytes, or for the extensible format
// (0xFFFE) 40 bytes whose sub-format GUID is {sub_format}-0000-0010-8000-00AA00389B71
// (1: PCM, 3: IEEE float).
std::vector<std::uint8_t> fmt_block(const WavLayout& layout, std::uint32_t sub_format = 1);

struct RiffChunk {
  std::string id;  // four characters
  std::vector<std::uint8_t> body;
  std::optional<std::uint32_t> size = std::nullopt;  // the size field, when not the body's size
};

// "RIFF", the length of the rest, "WAVE", then each chunk: its id, its size, its body and a pad
// byte after a body of odd size.
std::vector<std::uint8_t> riff_file(const std::vector<RiffChunk>& chunks);

// A 16-byte voice-file header with `comp`, then `codes`.
std::vector<std::uint8_t> zvd_file(std::uint16_t comp, const std::vector<std::uint8_t>& codes);

// `n` bytes of a deterministic, speech-like mix (tones over noise) for any layout.
std::vector<std::uint8_t> signal_bytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace testsupport
