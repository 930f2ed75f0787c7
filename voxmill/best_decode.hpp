// Voice file to WAV for the best sound (--best): 16-bit samples from the decoder's estimate at
// full precision (the design writes its 8-bit samples), and at a WAVSAMPLERATE other than
// 9600 Hz the rate converted by libsoxr (soxr_rate.hpp) instead of samples repeated or
// averaged. The codes and the estimates are the design's decoder's.
#pragma once

#include <cstdint>
#include <string>

namespace voxmill {

class InputFile;
class OutputFile;

// The 16-bit sample of estimate `est`: the estimate limited as the design's decoder limits it
// for its 8-bit output, on the 16-bit scale (the 8-bit sample s stands for (s - 128) × 256,
// and the estimate for the middle of its step: 4 × est - 128), except that the estimates the
// design's decoder plays as silence (0..63, its sample 128) give 0: the idle pattern of the
// estimate inside that step is no sound, and digital silence stays digital silence.
std::int16_t sample16_of(std::int32_t est);

// As zvd2wav() (decode.hpp), for the best sound: the same refusals, messages, statuses and
// output replacement; the WAV file is 16-bit mono, so a count whose bytes do not fit the
// file's 32-bit lengths is refused as too many.
int best_zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out);

}  // namespace voxmill
