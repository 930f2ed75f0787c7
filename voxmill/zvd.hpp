// The voice file: its 16-byte header and the encoding procedure `voxmill`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace voxmill {

class InputFile;
class OutputFile;
struct WavInput;

inline constexpr std::size_t kZvdHeaderSize = 16;

struct ZVD {
  std::uint8_t id[5];     // "ZyXEL"
  std::uint8_t no;        // 2
  std::uint16_t res[2];   // 0, 0
  std::uint16_t comp;     // 1: 2-bit codes, 2: 3-bit codes
  std::uint16_t res1[2];  // 0, 0
};

// The program-wide header record: written by the encoder, read into by the decoder.
extern ZVD zvd;
void reset_zvd();

ZVD get_zvd_header(const std::uint8_t* bytes16);
void put_zvd_header(const ZVD& hd, std::uint8_t* bytes16);

// The encoding procedure: streams the samples of `in` from `src` (opened by open_wav, taken
// over and closed) into the voice file named by `fn`, which is rewritten with the extension
// ".ZVD" (the name "-" is standard output and stays as it is), through `out` (unopened; it
// lands in memory if it was made so). `type` is 1 (2-bit codes) or 2 (3-bit codes). Prints its
// own messages and returns the exit status: 0 when the file was written whole; 5 when it cannot
// be created (after its message); 3 when writing it fails ("\nCan't write ..."), when the
// source ends before its length ("\nCan't read ...") or when memory runs out, the incomplete
// output removed.
int voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
            OutputFile& out);

}  // namespace voxmill
