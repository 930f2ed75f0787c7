// Voice file to WAV: zvd2wav reads the voice file, save_wav decodes, resamples and writes.
#pragma once

#include <cstdint>
#include <string>

namespace voxmill {

class InputFile;

// Reads the voice file from `fp` (taken over) and writes the WAV file named by `fn` (rewritten
// with ".WAV") at `freq` samples per second. Prints its own messages; returns the exit status.
int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq);

}  // namespace voxmill
