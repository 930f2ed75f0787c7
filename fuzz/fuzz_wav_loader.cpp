// Fuzz target: the program's own encoding pipeline on a WAV file held in memory -- the loader
// (the chunk walk or the fixed header, the header checks, the counts, and --info's verdicts
// held to the conversion's), then the samples streamed
// through the reduction of every channel and sample layout, the rate conversion and the encoder
// into a voice file in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec.hpp"
#include "console.hpp"
#include "encode.hpp"
#include "input_file.hpp"
#include "memory_file.hpp"
#include "output_file.hpp"
#include "status.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace {

// A broken promise of the pipeline is a finding like a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Conversions to more samples than this are legal but only cost time here (a rate of 10 Hz
// multiplies the count by 960); the unit tests cover them.
constexpr std::uint64_t kFuzzOutputLimit = std::uint64_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  console::Capture capture;
  // One file in memory each way for every input: new ones per input would cost more than the run.
  static testsupport::MemoryFile input;
  input.assign(data, size);
  voxmill::InputFile src;
  src.adopt(input.reader(), "in.wav");
  // --info's verdicts, from one walk, are the conversions' own.
  const voxmill::WavVerdicts verdicts = voxmill::examine_wav(src);
  voxmill::WavInput best{};
  check(voxmill::check_wav(src, best, true) == verdicts.best &&
        best.count == verdicts.best_in.count);
  voxmill::WavInput in{};
  const int status = voxmill::open_wav(src, in);
  check(voxmill::wav_takes(verdicts.plain) == (status == voxmill::kStatusOk) &&
        in.count == verdicts.plain_in.count);
  // Refused, or samples to encode: a memory file is always regular and read whole.
  check(status == (in.count == 0 ? voxmill::kStatusRefused : voxmill::kStatusOk));
  if (in.count == 0) {
    check(!src.is_open());
    return 0;
  }
  // The samples lie inside the file, behind the fixed header; the counts follow from them.
  check(in.offset >= voxmill::kWavHeaderSize && in.offset <= size && in.size <= size - in.offset &&
        in.size > 0);
  const voxmill::WAV_HD& hd = in.hd;
  check(hd.modus >= 1 && hd.modus <= 2 && hd.byte_p_spl >= 1 && hd.byte_p_spl <= 2);
  const bool reduced = !(hd.modus == 1 && hd.byte_p_spl == 1 && hd.bit_p_spl == 8);
  check(in.frames == (reduced ? in.size / hd.modus / hd.byte_p_spl : in.size));
  check(in.count < voxmill::kMaxSamples);
  if (in.count >= kFuzzOutputLimit) return 0;

  const std::uint16_t type = static_cast<std::uint16_t>(1 + (data[size - 1] & 1));
  static testsupport::MemoryFile output;
  output.clear();
  voxmill::OutputFile out(output.fd());
  std::string fn = "out";
  check(voxmill::voxmill(src, in, type, fn, out) == 0);
  check(!src.is_open());
  check(output.bytes().size() ==
        voxmill::kZvdHeaderSize + std::uint64_t{in.count} * (type + 1u) / 8);
  return 0;
}
