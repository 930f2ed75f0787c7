// WAV to voice file: voxmill writes the voice file's header, then streams the loader's samples
// through the encoder into it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine.hpp"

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

// What both encoders share: the destination opened, the voice file's header and the message
// written, then `code` writes the codes of the samples into `out`, and the output is finished
// or discarded as voxmill() says. `code` returns how the engine's run (or the serial one) ended
// and may throw std::bad_alloc.
using CodeSamples = std::function<EngineEnd(InputFile& src, const WavInput& in, OutputFile& out)>;
int write_voice_file(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
                     OutputFile& out, const CodeSamples& code);

}  // namespace voxmill
