// The best-sound decoder: the codes read a piece at a time, their estimates taken at full
// precision by the codec's own step (decode_estimates), written as 16-bit samples, through
// libsoxr where WAVSAMPLERATE asks for another rate.
#include "best_decode.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "decode.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "soxr_rate.hpp"
#include "status.hpp"
#include "unpack.hpp"
#include "wav_header.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

constexpr std::uint32_t kCodeRate = 9600;
// Code bytes read at once: whole groups of three, so that only the last piece can end inside
// one, and at most 8 / 3 as many codes.
constexpr std::size_t kCodeBytes = std::size_t{3} << 12;
constexpr std::size_t kMaxCodes = kCodeBytes * 4;
// The most samples a 16-bit WAV file holds: its lengths are 32-bit, main_length 36 more than
// the bytes.
constexpr std::uint64_t kMaxSamples16 = kMaxWavSamples / 2;

std::int16_t sample16(float v) {
  return static_cast<std::int16_t>(std::clamp(std::lrint(v), -32768L, 32767L));
}

// Writes `n` 16-bit samples little-endian through `room` (2 × kOut bytes).
bool write16(OutputFile& out, const std::int16_t* p, std::size_t n, std::uint8_t* room) {
  for (std::size_t i = 0; i < n; ++i)
    bytes::put_u16le(room + 2 * i, static_cast<std::uint16_t>(p[i]));
  return out.write(room, 2 * n);
}

enum class Stream { kDone, kShortSource, kWriteFailed };

Stream decode_best(InputFile& fp, std::uint32_t size, std::uint64_t n, std::uint32_t freq,
                   std::uint32_t dstsize, OutputFile& out) {
  const CodecSetup setup = codec_setup();
  CodecState state = codec_state();
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kCodeBytes]);
  std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[kMaxCodes]);
  std::unique_ptr<std::int32_t[]> est(new std::int32_t[kMaxCodes]);
  std::unique_ptr<float[]> samples(new float[kMaxCodes]);
  std::unique_ptr<std::int16_t[]> pcm(new std::int16_t[std::max(kMaxCodes, SoxrRate::kOut)]);
  std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[2 * std::max(kMaxCodes, SoxrRate::kOut)]);
  std::unique_ptr<SoxrRate> rate;
  if (freq != kCodeRate && n > 0) rate.reset(new SoxrRate(kCodeRate, freq, dstsize));
  Progress progress(size);
  auto converted = [&](const float* p, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) pcm[i] = sample16(p[i]);
    return write16(out, pcm.get(), k, room.get());
  };
  std::uint64_t at = kZvdHeaderSize;
  std::uint32_t left = size;
  while (left > 0) {
    const std::size_t k = left < kCodeBytes ? left : kCodeBytes;
    if (!fp.read_at(at, bytes.get(), k)) return Stream::kShortSource;
    at += k;
    left -= static_cast<std::uint32_t>(k);
    const std::size_t count = cut_codes(setup.comp, bytes.get(), k, codes.get());
    decode_estimates(setup, state, codes.get(), count, est.get());
    bool ok = true;
    if (rate) {
      for (std::size_t i = 0; i < count; ++i) samples[i] = sample16_of(est[i]);
      ok = rate->feed(samples.get(), count, left == 0, converted);
    } else {
      for (std::size_t i = 0; i < count; ++i) pcm[i] = sample16_of(est[i]);
      ok = write16(out, pcm.get(), count, room.get());
    }
    if (!ok) return Stream::kWriteFailed;
    progress.update(size - left);
  }
  progress.finish();
  set_codec_state(state);
  return Stream::kDone;
}

}  // namespace

std::int16_t sample16_of(std::int32_t est) {
  const std::int32_t e = limited_estimate(static_cast<std::uint32_t>(est));
  // The step that the design's decoder plays as silence (its sample 128) is silence here too.
  if ((e >> 6) == 0) return 0;
  return static_cast<std::int16_t>(std::clamp(e * 4 - 128, -32768, 32767));
}

int best_zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out) {
  std::uint32_t size = 0;
  std::uint64_t n = 0;
  // At 9600 Hz each code gives a 16-bit sample, which the WAV lengths must hold.
  const int status =
      open_voice_file(fp, freq, freq == kCodeRate ? kMaxSamples16 : UINT64_MAX, size, n);
  if (status != kStatusOk) return status;
  const bool to_stdout = name_destination(fn, kWavExt);
  std::uint32_t dstsize = 0;
  if (!output_count(n, freq, dstsize)) {
    fp.close();
    return kStatusUsage;
  }
  if (dstsize > kMaxSamples16) {
    fp.close();
    console::print(kRateNotUsable, freq, narrow_cast<unsigned long long>(n));
    return kStatusUsage;
  }

  if (!open_destination(fn, to_stdout, fp, out)) return kStatusCantCreate;
  WAV_HD hd = wav;
  hd.sample_fq = freq;
  hd.byte_p_sec = 2 * freq;
  hd.byte_p_spl = 2;
  hd.bit_p_spl = 16;
  hd.data_length = 2 * dstsize;
  hd.main_length = hd.data_length + 36;
  std::uint8_t wav_header[kWavHeaderSize];
  put_wav_header(hd, wav_header);
  out.write(wav_header, sizeof wav_header);
  out.reserve(kWavHeaderSize + std::uint64_t{hd.data_length});
  if (freq != kCodeRate && n > 0) {
    console::print(kResamplingFrom9600, freq, static_cast<std::uint32_t>(n), dstsize);
  }

  Stream result = Stream::kDone;
  try {
    result = decode_best(fp, size, n, freq, dstsize, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(fp, out);
  }
  if (result == Stream::kShortSource) return source_ended(fp, out);
  return finish_wav(fp, out, fn);
}

}  // namespace voxmill
