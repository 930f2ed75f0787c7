// Fuzz target: the WAV loader on a whole file held in memory (header checks, reduction of every
// channel and sample layout, rate conversion), then the encoder on what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/wav.hpp"
#include "voxmill/zvd.hpp"

namespace {

// A broken promise of the loader is a finding like a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Rate conversions to more samples than this are legal but only cost time here (a rate of
// 10 Hz multiplies the count by 960); the unit tests cover them.
constexpr std::uint64_t kFuzzOutputLimit = std::uint64_t{1} << 16;

// The number of samples the loader must return for a header that passes its checks: one per
// frame, then the rate conversion with the rate in whole tens (none inside 9600..9699 Hz).
std::uint64_t expected_count(const voxmill::WAV_HD& hd, std::size_t size) {
  const std::uint64_t frames = (size - voxmill::kWavHeaderSize) / hd.modus / hd.byte_p_spl;
  if (hd.sample_fq / 100 == 96) return frames;
  if (hd.sample_fq < 10) return 0;
  return frames * 960 / (hd.sample_fq / 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= voxmill::kWavHeaderSize) {
    const voxmill::WAV_HD hd = voxmill::get_wav_header(data);
    if ((hd.modus == 1 || hd.modus == 2) && (hd.byte_p_spl == 1 || hd.byte_p_spl == 2)) {
      const std::uint64_t n = expected_count(hd, size);
      if (n >= kFuzzOutputLimit && n < voxmill::kMaxSamples) return 0;
    }
  }
  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  console::Capture capture;

  std::vector<std::uint8_t> vdata;
  const int status = voxmill::load_wav(data, size, vdata);
  check(status == 0 || status == 3);
  if (vdata.empty()) return 0;
  check(status == 0 && size > voxmill::kWavHeaderSize);

  check(vdata.size() == expected_count(voxmill::get_wav_header(data), size) &&
        vdata.size() < voxmill::kMaxSamples);

  // Encode a bounded part: the codec has no state that depends on the length.
  const std::uint8_t comp = 1 + (data[size - 1] & 1);
  voxmill::start_codec(comp);
  const std::size_t n = vdata.size() < 4096 ? vdata.size() : 4096;
  std::vector<std::uint8_t> codes;
  voxmill::encode_samples(vdata.data(), n, codes);
  check(codes.size() == n * (comp + 1u) / 8);
  return 0;
}
