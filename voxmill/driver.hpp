// The command line of voxmill: banner, usage, arguments, WAVSAMPLERATE and the dispatch to the
// loader and encoder (WAV to voice file) or the decoder (voice file to WAV).
#pragma once

#include <cstdint>

namespace voxmill {

inline constexpr const char* kVersion = "0.00c, May 27 1997";

// Runs one conversion as the program does and returns its exit status. `main` only calls this.
int run(int argc, char** argv);

// The number readers of the command line and the environment, as "%u", "%hu" and "%lf" read
// a number, with defined results: leading white space is skipped, "%u" and "%hu" take an
// optional sign and decimal digits (a minus negates modulo 2^64, too many digits saturate, the
// result is cut to 32 or 16 bits), "%lf" reads what strtod reads. Each returns false and leaves
// `value` alone when the text starts with no number; text after the number is ignored.
bool scan_u32(const char* text, std::uint32_t& value);
bool scan_u16(const char* text, std::uint16_t& value);
bool scan_double(const char* text, double& value);

}  // namespace voxmill
