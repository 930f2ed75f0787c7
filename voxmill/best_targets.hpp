// The targets of the best-sound search, in stream order: the WAV's sample area read in pieces,
// each frame mixed to one sample at full precision (stereo as the mean of its channels, every
// sample on the 16-bit scale: 8-bit, 16-, 24- and 32-bit integer, 32- and 64-bit float), its rate
// brought to 9600 Hz by libsoxr unless it is 9600 already, and each sample turned into a target
// (trellis.hpp). libsoxr is one stream, so the targets are made once, in order; the stream keeps
// those that a later call reads again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace voxmill {

class InputFile;
class SoxrRate;
struct WavInput;

// The level of the targets changed (--norm): each target's distance from silence multiplied by
// num / den, rounded half away from zero. Integers, so that every processor makes the same
// targets; {1, 1} leaves them as they are.
struct TargetGain {
  std::int64_t num = 1;
  std::int64_t den = 1;
};

// The gain that brings the loudest of targets whose largest distance from silence is `peak`
// to `db` dB relative to full scale (32768 on the 16-bit scale; db at most 0). The one step
// that is not exact is the power of ten, whose result is rounded to the target's unit (a
// quarter of a 16-bit step): it gives another unit only where it lies within a few parts in
// 10^16 of a half unit, for no level a user writes. No gain for silence (`peak` 0).
TargetGain peak_gain(std::uint64_t peak, double db);

class TargetStream {
 public:
  // The stream of `in`'s `in.count` targets from `src`, keeping the last `keep` targets of
  // each call for the next, at the level `gain` gives them. Throws std::bad_alloc.
  TargetStream(InputFile& src, const WavInput& in, std::size_t keep, TargetGain gain = {});
  TargetStream(const TargetStream&) = delete;
  TargetStream& operator=(const TargetStream&) = delete;
  ~TargetStream();

  // Writes the targets [from, to) to `dst`: `from` no earlier than `keep` before the end of
  // the last call's, `to` after it and at most the count. False when the source ends early.
  // Throws std::bad_alloc.
  bool get(std::uint64_t from, std::uint64_t to, std::int32_t* dst);

  // Reads the whole stream of `in` from `src` once (the first of two passes) and gives the
  // largest distance of a target from silence, in the targets' units. False when the source
  // ends early. Throws std::bad_alloc.
  static bool peak(InputFile& src, const WavInput& in, std::uint64_t& largest);

 private:
  // Makes more targets, `want` of them at the most where libsoxr makes them. False when the
  // source ends early or the stream has ended.
  bool produce(std::uint64_t want);
  void mix(std::size_t n);

  InputFile& src_;
  const WavInput& in_;
  std::uint32_t frame_bytes_;
  std::size_t keep_;
  TargetGain gain_;
  std::size_t read_frames_;  // frames read at once
  std::unique_ptr<std::uint8_t[]> raw_;
  std::unique_ptr<float[]> mixed_;
  std::unique_ptr<SoxrRate> rate_;
  std::uint64_t frames_read_ = 0;
  const float* pending_ = nullptr;  // the frames read that libsoxr has not taken yet
  std::size_t pending_n_ = 0;
  std::uint64_t made_ = 0;
  std::vector<std::int32_t> kept_;  // targets [kept_from_, made_)
  std::uint64_t kept_from_ = 0;
};

}  // namespace voxmill
