// Small input files built in code for the robustness tests: WAV files of any header, voice files
// of any compression, and deterministic signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace robustness {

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

// `n` bytes of a deterministic, speech-like mix (tones over noise) for any layout.
std::vector<std::uint8_t> signal_bytes(std::size_t n, std::uint32_t seed = 1);

// Names of the entries of directory `dir`, sorted.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace robustness
