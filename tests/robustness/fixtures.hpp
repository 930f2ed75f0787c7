// Small input files built in code for the robustness tests: WAV files of any header, voice files
// of any compression, and deterministic signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/wavfile.hpp"

namespace robustness {

using testsupport::wav_file;
using testsupport::wav_header;
using testsupport::WavLayout;
using testsupport::zvd_file;

// `n` bytes of a deterministic, speech-like mix (tones over noise) for any layout.
std::vector<std::uint8_t> signal_bytes(std::size_t n, std::uint32_t seed = 1);

// Names of the entries of directory `dir`, sorted.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace robustness
