// WAV to voice file for the best sound: the engine's job that searches the codes unit by unit
// (BestEncodeJob), and the conversion around it.
#include "best_encode.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "best_targets.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "encode.hpp"
#include "engine.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "status.hpp"
#include "trellis.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

// The decoder's state where the recording begins (the packer's fields are not used here).
constexpr CodecState kStart = start_state();

bool same_state(const CodecState& a, const CodecState& b) {
  return a.est == b.est && a.delta == b.delta;
}

// The design's packer over the codes of a unit from its start, most significant bit first, no
// gaps. A unit is whole blocks, so it begins on a byte boundary; the bits of a byte still
// incomplete at the recording's end are never written.
std::size_t pack(const std::uint8_t* codes, std::size_t n, std::uint32_t width, std::uint8_t* out) {
  std::uint32_t bits = 0;
  std::uint32_t count = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits = (bits << width | codes[i]) & 0xFFFFu;
    count += width;
    if (count >= 8) {
      count -= 8;
      out[k++] = static_cast<std::uint8_t>(bits >> count);
    }
  }
  return k;
}

// The best-sound encoder's job for the engine: chunk k is unit k of the targets, read in chunk
// order from the one stream; a thread holds the unit's targets from kWarmup before it to
// kLookahead after it, its codes and bytes, the guessed run's state at each block's start,
// and a search.
class BestEncodeJob final : public ChunkJob {
 public:
  // Throws std::bad_alloc.
  BestEncodeJob(InputFile& src, const WavInput& in, std::uint64_t unit, TargetGain gain,
                Progress& progress)
      : setup_(codec_setup()),
        width_(setup_.comp + 1u),
        count_(in.count),
        unit_(unit),
        stream_(src, in, kWarmup + kLookahead, gain),
        progress_(progress) {}

  // How the units met their true start state, once the run has ended.
  const BestStats& stats() const { return stats_; }

  std::uint64_t chunks() const override {
    return std::max<std::uint64_t>(1, (count_ + unit_ - 1) / unit_);
  }

  void make_workers(unsigned count) override {
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i)
      workers_.push_back(std::make_unique<Worker>(setup_, unit_));
  }

  OutputSpan output(std::uint64_t k) const override {
    return {begin(k) * width_ / 8, end(k) * width_ / 8};
  }

  bool reads_in_order() const override { return true; }

  bool read(unsigned worker, std::uint64_t k) override {
    return stream_.get(first(k), std::min(count_, end(k) + kLookahead),
                       workers_[worker]->target.data());
  }

  // From the codec's start state over the warm-up, then the unit's blocks, keeping the state
  // at each block's start and at the end.
  void guess(unsigned worker, std::uint64_t k) override {
    Worker& w = *workers_[worker];
    CodecState s = kStart;
    for (std::uint64_t s0 = first(k); s0 < begin(k); s0 += kBlock) s = block(w, k, s, s0);
    guess_blocks(s, w.checks.data(), 0, blocks(k), Search{*this, w, k});
  }

  void step(unsigned worker, std::uint64_t k, bool guessed) override {
    Worker& w = *workers_[worker];
    const StepEnd<CodecState> step =
        step_blocks(state_, w.checks.data(), blocks(k), guessed, same_state, Search{*this, w, k});
    if (guessed) {
      ++stats_.guessed;
      stats_.hits += step.met == 0 ? 1 : 0;
      stats_.redone += step.met;
    }
    state_ = step.end;
    progress_.update(end(k));
  }

  void settle(unsigned worker, std::uint64_t k) override {
    Worker& w = *workers_[worker];
    pack(w.codes.data(), narrow_cast<std::size_t>(end(k) - begin(k)), width_, w.bytes.data());
  }

  const std::uint8_t* render(unsigned worker, std::uint64_t k, std::uint64_t from,
                             std::uint64_t /*to*/, std::uint8_t* /*room*/) override {
    return workers_[worker]->bytes.data() + (from - output(k).begin);
  }

 private:
  struct Worker {
    Worker(const CodecSetup& setup, std::uint64_t unit)
        : target(narrow_cast<std::size_t>(kWarmup + unit + kLookahead)),
          codes(narrow_cast<std::size_t>(unit)),
          bytes(narrow_cast<std::size_t>(unit * 3 / 8 + 1)),
          checks(narrow_cast<std::size_t>(unit / kBlock + 1)),
          trellis(setup, kBeam, kBlock, kLookahead) {}
    std::vector<std::int32_t> target;  // from first(k) on
    std::vector<std::uint8_t> codes;
    std::vector<std::uint8_t> bytes;
    std::vector<CodecState> checks;  // where each block begins, and the end
    Trellis trellis;
  };

  // Searches block j of unit k from the state it is given, leaving the state at its end there.
  struct Search {
    BestEncodeJob& job;
    Worker& w;
    std::uint64_t k;
    void operator()(std::size_t j, CodecState& s) const {
      s = job.block(w, k, s, job.begin(k) + j * kBlock);
    }
  };

  std::uint64_t begin(std::uint64_t k) const { return k * unit_; }
  std::uint64_t end(std::uint64_t k) const { return std::min(count_, (k + 1) * unit_); }
  // The first target a unit's buffer holds.
  std::uint64_t first(std::uint64_t k) const { return begin(k) > kWarmup ? begin(k) - kWarmup : 0; }
  std::size_t blocks(std::uint64_t k) const {
    return narrow_cast<std::size_t>((end(k) - begin(k) + kBlock - 1) / kBlock);
  }

  // Searches the block from `s0` (a multiple of kBlock) from `s`, keeping its codes if it lies
  // in unit k; returns the state at its end.
  CodecState block(Worker& w, std::uint64_t k, const CodecState& s, std::uint64_t s0) const {
    const std::uint64_t e = std::min(count_, s0 + kBlock);
    const auto context = narrow_cast<std::size_t>(std::min(count_, e + kLookahead) - e);
    std::uint8_t* codes = s0 >= begin(k) ? w.codes.data() + (s0 - begin(k)) : nullptr;
    return w.trellis.search(s, w.target.data() + (s0 - first(k)), narrow_cast<std::size_t>(e - s0),
                            context, codes);
  }

  CodecSetup setup_;
  std::uint32_t width_;
  std::uint64_t count_;
  std::uint64_t unit_;
  TargetStream stream_;
  Progress& progress_;
  std::vector<std::unique_ptr<Worker>> workers_;
  CodecState state_ = kStart;  // the true state where the next step's unit begins
  BestStats stats_;            // kept by the steps
};

EngineEnd encode_best(InputFile& src, const WavInput& in, OutputFile& out,
                      std::optional<double> norm, BestStats* stats) {
  TargetGain gain;
  if (norm) {
    std::uint64_t peak = 0;
    if (!TargetStream::peak(src, in, peak)) return EngineEnd::kSourceFailed;
    gain = peak_gain(peak, *norm);
  }
  const std::uint64_t unit = engine_config.chunk != 0 ? engine_config.chunk : kUnit;
  Progress progress(in.count);
  BestEncodeJob job(src, in, (unit + kBlock - 1) / kBlock * kBlock, gain, progress);
  const EngineEnd end = run_chunks(job, out);
  if (stats != nullptr) *stats = job.stats();
  src.close();
  progress.finish();
  return end;
}

}  // namespace

int best_voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
                 OutputFile& out, std::optional<double> norm, BestStats* stats) {
  return write_voice_file(src, in, type, fn, out,
                          [norm, stats](InputFile& s, const WavInput& i, OutputFile& o) {
                            return encode_best(s, i, o, norm, stats);
                          });
}

}  // namespace voxmill
