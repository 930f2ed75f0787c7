// The best-sound decoder: the codes read a piece at a time, their estimates taken at full
// precision by the codec's own step (decode_estimates), written as 16-bit samples, through
// libsoxr where WAVSAMPLERATE asks for another rate.
#include "best_decode.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "bytes.hpp"
#include "codec.hpp"
#include "decode.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "soxr_rate.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

std::int16_t sample16(float v) {
  return static_cast<std::int16_t>(std::clamp(std::lrint(v), -32768L, 32767L));
}

// Writes `n` 16-bit samples little-endian through `room` (2 × kOut bytes).
bool write16(OutputFile& out, const std::int16_t* p, std::size_t n, std::uint8_t* room) {
  for (std::size_t i = 0; i < n; ++i)
    bytes::put_u16le(room + 2 * i, static_cast<std::uint16_t>(p[i]));
  return out.write(room, 2 * n);
}

EngineEnd decode_best(InputFile& fp, const VoiceCodes& v, OutputFile& out) {
  const CodecSetup setup = codec_setup();
  CodecState state = codec_state();
  std::unique_ptr<std::int32_t[]> est(new std::int32_t[kMaxCodes]);
  std::unique_ptr<float[]> samples(new float[kMaxCodes]);
  std::unique_ptr<std::int16_t[]> pcm(new std::int16_t[std::max(kMaxCodes, SoxrRate::kOut)]);
  std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[2 * std::max(kMaxCodes, SoxrRate::kOut)]);
  std::unique_ptr<SoxrRate> rate;
  if (v.freq != kCodeRate && v.n > 0) rate.reset(new SoxrRate(kCodeRate, v.freq, v.dstsize));
  Progress progress(v.size);
  auto converted = [&](const float* p, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) pcm[i] = sample16(p[i]);
    return write16(out, pcm.get(), k, room.get());
  };
  const EngineEnd end =
      stream_codes(fp, setup.comp, v.size,
                   [&](const std::uint8_t* codes, std::size_t count, std::uint32_t left) {
                     decode_estimates(setup, state, codes, count, est.get());
                     bool ok = true;
                     if (rate) {
                       for (std::size_t i = 0; i < count; ++i) samples[i] = sample16_of(est[i]);
                       ok = rate->feed(samples.get(), count, left == 0, converted);
                     } else {
                       for (std::size_t i = 0; i < count; ++i) pcm[i] = sample16_of(est[i]);
                       ok = write16(out, pcm.get(), count, room.get());
                     }
                     if (!ok) return false;
                     progress.update(v.size - left);
                     return true;
                   });
  if (end != EngineEnd::kDone) return end;
  progress.finish();
  set_codec_state(state);
  return EngineEnd::kDone;
}

}  // namespace

std::int16_t sample16_of(std::int32_t est) {
  const std::int32_t e = limited_estimate(static_cast<std::uint32_t>(est));
  // The step that the design's decoder plays as silence (its sample 128) is silence here too.
  if ((e >> 6) == 0) return 0;
  return static_cast<std::int16_t>(std::clamp(e * 4 - 128, -32768, 32767));
}

int best_zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out) {
  return write_wav_file(fn, fp, freq, 16, out, decode_best);
}

}  // namespace voxmill
