// Fuzz target: the program's own decoding pipeline on a voice file held in memory (the header,
// the codes cut into 2-bit and 3-bit codes chunk by chunk, the codec, the rate conversion to the
// output rate, the WAV writer into a file in memory).
// Input: a flags byte (bit 0 set: the codec of ROM version 6.1, without the leak; else 6.11),
// the output rate as 32-bit little-endian, then the whole voice file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "decode.hpp"
#include "input_file.hpp"
#include "memory_file.hpp"
#include "output_file.hpp"
#include "status.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Outputs above this many samples are legal but only cost time here; the unit tests cover large
// rates.
constexpr std::uint64_t kFuzzOutputLimit = std::uint64_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t freq = bytes::get_u32le(data + 1);
  const std::uint8_t* file = data + 5;
  const std::size_t n = size - 5;

  std::uint64_t codes = 0;
  if (n >= voxmill::kZvdHeaderSize) {
    const std::uint16_t comp = bytes::get_u16le(file + 10);
    codes = voxmill::code_count(comp == 1 ? 1 : 2,
                                static_cast<std::uint32_t>(n - voxmill::kZvdHeaderSize));
    const std::uint64_t out = freq == 9600 ? codes : codes * freq / 9600;
    if (codes >= kFuzzOutputLimit || (freq != 0 && out >= kFuzzOutputLimit)) return 0;
  }

  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  voxmill::rom_version = (data[0] & 1) != 0 ? 6.1 : 6.11;
  console::Capture capture;
  // One file in memory each way for every input: new ones per input would cost more than the run.
  static testsupport::MemoryFile input;
  input.assign(file, n);
  voxmill::InputFile src;
  src.adopt(input.reader(), "in.zvd");
  static testsupport::MemoryFile output;
  output.clear();
  voxmill::OutputFile out(output.fd());
  std::string fn = "out";
  const int status = voxmill::zvd2wav(fn, src, freq, out);
  const std::vector<std::uint8_t> wav_file = output.bytes();
  check(status == voxmill::kStatusOk || status == voxmill::kStatusUsage ||
        status == voxmill::kStatusRefused);
  check(!src.is_open());
  if (wav_file.empty()) return 0;

  // A written file: a WAV header that says what follows it, at the output rate.
  check(status == 0 && wav_file.size() >= voxmill::kWavHeaderSize);
  const voxmill::WAV_HD hd = voxmill::get_wav_header(wav_file.data());
  const std::uint64_t samples = wav_file.size() - voxmill::kWavHeaderSize;
  check(hd.data_length == samples && hd.main_length == samples + 36);
  check(hd.sample_fq == freq && hd.byte_p_sec == freq && hd.modus == 1 && hd.bit_p_spl == 8);
  check(samples == (freq == 9600 || codes == 0 ? codes : codes * freq / 9600));
  return 0;
}
