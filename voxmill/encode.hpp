// WAV to voice file: voxmill writes the voice file's header, then streams the loader's samples
// through the encoder into it.
#pragma once

#include <cstdint>
#include <string>

namespace voxmill {

class InputFile;
class OutputFile;
struct WavInput;

// Streams the samples of `in` from `src` (opened by open_wav, taken over and closed) into the
// voice file named by `fn`, which is rewritten with the extension ".ZVD" (the name "-" is
// standard output and stays as it is), through `out` (unopened). `type` is 1 (2-bit codes) or
// 2 (3-bit codes). Prints its own messages and returns the exit status: kStatusOk when the file
// was written whole; kStatusCantCreate when it cannot be created; kStatusFailed when writing it
// fails, when the source ends before its length or when memory runs out, the incomplete output
// removed.
int voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
            OutputFile& out);

}  // namespace voxmill
