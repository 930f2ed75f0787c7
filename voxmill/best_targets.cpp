// The best-sound search's targets: the WAV's frames at full precision, mixed, converted by
// libsoxr and kept for the calls that read them again.
#include "best_targets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "bytes.hpp"
#include "input_file.hpp"
#include "narrow_cast.hpp"
#include "soxr_rate.hpp"
#include "trellis.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

// Frames read at once, at the most; from a rate below 9600 Hz fewer, so that the targets one
// read makes are about kReadTargets at any rate (from 10 Hz a frame makes 960 of them).
constexpr std::size_t kReadFrames = 8192;
constexpr double kReadTargets = 8192;
// Targets taken from libsoxr at once, at the most: what it holds for a call grows with them.
constexpr std::uint64_t kPullTargets = 16384;

std::size_t read_frames(const WavInput& in) {
  if (!in.convert) return kReadFrames;
  const double frames = std::floor(kReadTargets * in.hd.sample_fq / kCodeRate);
  return static_cast<std::size_t>(std::clamp(frames, 1.0, static_cast<double>(kReadFrames)));
}

// The target of silence: target_of(0).
constexpr std::int32_t kSilence = 32 << kTargetFraction;
// Full scale in the targets' units: 32768 on the 16-bit scale, four units to a step.
constexpr double kFullScale = 32768.0 * 4;

std::int32_t apply(const TargetGain& g, std::int32_t t) {
  const std::int64_t a = std::int64_t{t} - kSilence;
  const std::int64_t m = (a < 0 ? -a : a) * g.num;
  const std::int64_t q = (2 * m + g.den) / (2 * g.den);
  return static_cast<std::int32_t>(kSilence + (a < 0 ? -q : q));
}

// One channel's sample at `p` on the 16-bit scale: `bytes` 1 an unsigned 8-bit sample, 2 to 4
// a signed little-endian integer of that many bytes, 4 and 8 with `real` an IEEE float (1.0
// full scale). Every integer keeps its precision (a 24-bit one in 1/256 steps, a 32-bit one in
// 1/65536); a float beyond full scale is clipped, as an integer WAV would hold it, and one that
// is not a number is silence.
double sample_at(const std::uint8_t* p, unsigned bytes, bool real) {
  if (real) {
    const std::uint32_t lo = bytes::get_u32le(p);
    const double v = bytes == 8
                         ? std::bit_cast<double>(lo | std::uint64_t{bytes::get_u32le(p + 4)} << 32)
                         : static_cast<double>(std::bit_cast<float>(lo));
    if (std::isnan(v)) return 0;
    return std::clamp(v * 32768, -32768.0, 32767.0);
  }
  switch (bytes) {
    case 1:
      return (int{*p} - 128) * 256;
    case 2:
      return static_cast<std::int16_t>(bytes::get_u16le(p));
    case 3: {
      // The three bytes as the top of a 32-bit word: its sign is the sample's.
      const std::uint32_t u =
          std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 24;
      return static_cast<double>(static_cast<std::int32_t>(u)) / 65536;
    }
    default:
      return static_cast<double>(static_cast<std::int32_t>(bytes::get_u32le(p))) / 65536;
  }
}

}  // namespace

TargetGain peak_gain(std::uint64_t peak, double db) {
  if (peak == 0) return {};
  return {std::llrint(kFullScale * std::pow(10.0, db / 20)), static_cast<std::int64_t>(peak)};
}

bool TargetStream::peak(InputFile& src, const WavInput& in, std::uint64_t& largest) {
  constexpr std::uint64_t kTargets = 1 << 14;
  TargetStream stream(src, in, 0);
  const std::unique_ptr<std::int32_t[]> t(new std::int32_t[kTargets]);
  largest = 0;
  for (std::uint64_t at = 0; at < in.count; at += kTargets) {
    const auto n = narrow_cast<std::size_t>(std::min<std::uint64_t>(kTargets, in.count - at));
    if (!stream.get(at, at + n, t.get())) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t a = std::int64_t{t[i]} - kSilence;
      largest = std::max(largest, static_cast<std::uint64_t>(a < 0 ? -a : a));
    }
  }
  return true;
}

TargetStream::TargetStream(InputFile& src, const WavInput& in, std::size_t keep, TargetGain gain)
    : src_(src),
      in_(in),
      frame_bytes_(std::uint32_t{in.hd.modus} * in.hd.byte_p_spl),
      keep_(keep),
      gain_(gain),
      read_frames_(read_frames(in)),
      raw_(new std::uint8_t[read_frames_ * frame_bytes_]),
      mixed_(new float[kReadFrames]),
      rate_(in.convert ? new SoxrRate(in.hd.sample_fq, kCodeRate, in.count) : nullptr) {}

TargetStream::~TargetStream() = default;

bool TargetStream::get(std::uint64_t from, std::uint64_t to, std::int32_t* dst) {
  while (made_ < to) {
    if (!produce(to - made_)) return false;
  }
  std::copy(kept_.begin() + static_cast<std::ptrdiff_t>(from - kept_from_),
            kept_.begin() + static_cast<std::ptrdiff_t>(to - kept_from_), dst);
  const std::uint64_t drop_to = to > keep_ ? to - keep_ : 0;
  if (drop_to > kept_from_) {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop_to - kept_from_));
    kept_from_ = drop_to;
  }
  return true;
}

bool TargetStream::produce(std::uint64_t want) {
  // From libsoxr no more than the call asks for: what the frames read make beyond that stays
  // inside libsoxr.
  if (pending_n_ == 0 && frames_read_ < in_.frames) {
    const auto n =
        narrow_cast<std::size_t>(std::min<std::uint64_t>(read_frames_, in_.frames - frames_read_));
    if (!src_.read_at(in_.offset + frames_read_ * frame_bytes_, raw_.get(), n * frame_bytes_)) {
      return false;
    }
    frames_read_ += n;
    mix(n);
    pending_ = mixed_.get();
    pending_n_ = n;
  }
  // Once every frame is taken, libsoxr drains; nothing from it then is the stream's end.
  const bool draining = pending_n_ == 0;
  const float* p = pending_;
  std::size_t k = pending_n_;
  if (rate_) {
    k = rate_->pull(pending_, pending_n_, frames_read_ == in_.frames, p,
                    narrow_cast<std::size_t>(std::min(want, kPullTargets)));
  } else {
    pending_n_ = 0;
  }
  if (gain_.num == gain_.den) {
    for (std::size_t i = 0; i < k; ++i) kept_.push_back(target_of(p[i]));
  } else {
    for (std::size_t i = 0; i < k; ++i) kept_.push_back(apply(gain_, target_of(p[i])));
  }
  made_ += k;
  return k > 0 || !draining;
}

void TargetStream::mix(std::size_t n) {
  const std::uint8_t* p = raw_.get();
  const unsigned bytes = in_.hd.byte_p_spl;
  const bool real = in_.hd.format == 3;
  const std::size_t channels = in_.hd.modus;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      sum += sample_at(p, bytes, real);
      p += bytes;
    }
    mixed_[i] = static_cast<float>(channels == 2 ? sum / 2 : sum);
  }
}

}  // namespace voxmill
