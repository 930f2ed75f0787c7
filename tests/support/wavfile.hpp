// Input files built in the tests' code: WAV files of any header and voice files of any
// compression, with honest lengths.
#pragma once

#include <cstdint>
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

// A 16-byte voice-file header with `comp`, then `codes`.
std::vector<std::uint8_t> zvd_file(std::uint16_t comp, const std::vector<std::uint8_t>& codes);

}  // namespace testsupport
