// Fuzz target: the WAV loader on a whole file held in memory (the chunk walk or the fixed header,
// header checks, reduction of every channel and sample layout, rate conversion), then the
// encoder on what it returns; and the loader of the program, reading the same bytes from a file
// in memory, which must give the same status, messages and samples.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "fuzz/memfd.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/file_io.hpp"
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
// frame of the sample area, then the rate conversion with the rate in whole tens (none inside
// 9600..9699 Hz).
std::uint64_t expected_count(const voxmill::WavArea& area) {
  const voxmill::WAV_HD& hd = area.hd;
  const std::uint64_t frames = area.size / hd.modus / hd.byte_p_spl;
  if (hd.sample_fq / 100 == 96) return frames;
  if (hd.sample_fq < 10) return 0;
  return frames * 960 / (hd.sample_fq / 10);
}

voxmill::WavArea locate(const std::uint8_t* data, std::size_t size) {
  return voxmill::locate_samples(
      voxmill::WavBytes{data, data + voxmill::kWavHeaderSize, size - voxmill::kWavHeaderSize});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= voxmill::kWavHeaderSize) {
    const voxmill::WavArea area = locate(data, size);
    // The samples lie inside the file, behind the fixed header.
    check(area.offset >= voxmill::kWavHeaderSize && area.offset <= size &&
          area.size <= size - area.offset);
    const voxmill::WAV_HD& hd = area.hd;
    if ((hd.modus == 1 || hd.modus == 2) && (hd.byte_p_spl == 1 || hd.byte_p_spl == 2)) {
      const std::uint64_t n = expected_count(area);
      if (n >= kFuzzOutputLimit && n < voxmill::kMaxSamples) return 0;
    }
  }
  static fuzzing::MemoryFile file;
  file.set(data, size);
  const int fd = file.open();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  voxmill::reset_codec();
  voxmill::reset_wav();
  voxmill::reset_zvd();
  std::vector<std::uint8_t> vdata;
  int status;
  std::string out;
  {
    console::Capture capture;
    status = voxmill::load_wav(data, size, vdata, path.c_str());
    out = capture.text();
  }
  check(status == 0 || status == 3);

  std::vector<std::uint8_t> from_file;
  {
    voxmill::InputFile fp;
    check(fp.open(path));
    console::Capture capture;
    check(voxmill::resample(from_file, fp) == status && capture.text() == out);
    check(!fp.is_open());
  }
  ::close(fd);
  check(from_file == vdata);

  if (vdata.empty()) return 0;
  check(status == 0 && size > voxmill::kWavHeaderSize);
  check(vdata.size() == expected_count(locate(data, size)) && vdata.size() < voxmill::kMaxSamples);

  // Encode a bounded part: the codec has no state that depends on the length.
  const std::uint8_t comp = 1 + (data[size - 1] & 1);
  voxmill::start_codec(comp);
  const std::size_t n = vdata.size() < 4096 ? vdata.size() : 4096;
  std::vector<std::uint8_t> codes;
  voxmill::encode_samples(vdata.data(), n, codes);
  check(codes.size() == n * (comp + 1u) / 8);
  return 0;
}
