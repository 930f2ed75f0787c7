#include "best_encode.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "output_file.hpp"
#include "parallel.hpp"
#include "progress.hpp"
#include "soxr_rate.hpp"
#include "status.hpp"
#include "trellis.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

BestStats best_stats;

namespace {

constexpr double kCodeRate = 9600;
// Frames read at once.
constexpr std::size_t kReadFrames = 8192;

// The targets of the search in stream order: the sample area read in pieces, each frame mixed
// to one sample at full precision (stereo as the mean of its channels, 8-bit samples on the
// 16-bit scale), the rate brought to 9600 Hz by libsoxr unless it is 9600 already. Keeps the
// targets that a later unit reads again (its warm-up and the look-ahead of the unit before).
class TargetStream {
 public:
  // Throws std::bad_alloc.
  TargetStream(InputFile& src, const WavInput& in, std::size_t keep)
      : src_(src),
        in_(in),
        frame_bytes_(std::uint32_t{in.hd.modus} * in.hd.byte_p_spl),
        keep_(keep),
        raw_(new std::uint8_t[kReadFrames * 4]),
        mixed_(new float[kReadFrames]),
        rate_(in.convert ? new SoxrRate(in.hd.sample_fq, kCodeRate, in.count) : nullptr) {}

  // Writes the targets [from, to) to `dst`: `from` no earlier than `keep` before the end of
  // the last call's, `to` after it and at most the count. False when the source ends early.
  bool get(std::uint64_t from, std::uint64_t to, std::int32_t* dst) {
    while (made_ < to) {
      if (!produce()) return false;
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

 private:
  bool produce() {
    const std::size_t n = std::min<std::uint64_t>(kReadFrames, in_.frames - frames_read_);
    if (n > 0 &&
        !src_.read_at(in_.offset + frames_read_ * frame_bytes_, raw_.get(), n * frame_bytes_)) {
      return false;
    }
    frames_read_ += n;
    mix(n);
    auto take = [this](const float* p, std::size_t k) {
      for (std::size_t i = 0; i < k; ++i) kept_.push_back(target_of(p[i]));
      made_ += k;
      return true;
    };
    const bool end = frames_read_ == in_.frames;
    if (rate_) return rate_->feed(mixed_.get(), n, end, take);
    return take(mixed_.get(), n);
  }

  void mix(std::size_t n) {
    const std::uint8_t* p = raw_.get();
    const bool wide = in_.hd.byte_p_spl == 2;
    const std::size_t channels = in_.hd.modus;
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) {
        sum += wide ? static_cast<float>(static_cast<std::int16_t>(bytes::get_u16le(p)))
                    : static_cast<float>((int{*p} - 128) * 256);
        p += in_.hd.byte_p_spl;
      }
      mixed_[i] = channels == 2 ? sum / 2 : sum;
    }
  }

  InputFile& src_;
  const WavInput& in_;
  std::uint32_t frame_bytes_;
  std::size_t keep_;
  std::unique_ptr<std::uint8_t[]> raw_;
  std::unique_ptr<float[]> mixed_;
  std::unique_ptr<SoxrRate> rate_;
  std::uint64_t frames_read_ = 0;
  std::uint64_t made_ = 0;
  std::vector<std::int32_t> kept_;  // targets [kept_from_, made_)
  std::uint64_t kept_from_ = 0;
};

// The design's packer over a stream of codes: most significant bit first, no gaps; the bits of
// a byte still incomplete wait for the next unit, and those left at the end are never written.
struct Packer {
  std::uint32_t bits = 0;
  std::uint32_t count = 0;  // bits held

  std::size_t pack(const std::uint8_t* codes, std::size_t n, std::uint32_t width,
                   std::uint8_t* out) {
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
};

bool same_state(const CodecState& a, const CodecState& b) {
  return a.est == b.est && a.delta == b.delta;
}

// What a thread works in for a unit: its targets (from kWarmup before the unit to kLookahead
// after it), its codes, the guessed run's state at each block's start, the search.
struct UnitBuffers {
  UnitBuffers(const CodecSetup& setup, std::size_t unit)
      : target(kWarmup + unit + kLookahead),
        codes(unit),
        bytes(unit * 3 / 8 + 2),
        checks(unit / kBlock + 2),
        trellis(setup, kBeam, kBlock, kLookahead) {}
  std::vector<std::int32_t> target;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> bytes;
  std::vector<CodecState> checks;
  Trellis trellis;
};

// The blocks of the stream and how a unit covers them.
struct Layout {
  std::uint64_t count;
  std::uint64_t unit;

  std::uint64_t units() const { return (count + unit - 1) / unit; }
  std::uint64_t begin(std::uint64_t k) const { return k * unit; }
  std::uint64_t end(std::uint64_t k) const { return std::min(count, (k + 1) * unit); }
  // The first target a unit's buffer holds.
  std::uint64_t first(std::uint64_t k) const { return begin(k) > kWarmup ? begin(k) - kWarmup : 0; }
  std::uint64_t last(std::uint64_t k) const { return std::min(count, end(k) + kLookahead); }
};

// A unit: reads its targets, searches its blocks, from a guess or from the true state.
struct Unit final : StepChain<CodecState>::Step {
  Unit(const Layout& layout_, UnitBuffers& b_, std::uint64_t k_) : layout(layout_), b(b_), k(k_) {}

  const std::int32_t* at(std::uint64_t sample) const {
    return b.target.data() + (sample - layout.first(k));
  }

  // Searches the block from `s0` (a multiple of kBlock) from `s`, keeping its codes if it lies
  // in the unit.
  CodecState block(const CodecState& s, std::uint64_t s0) const {
    const std::uint64_t e = std::min(layout.count, s0 + kBlock);
    const std::size_t context = std::min(layout.count, e + kLookahead) - e;
    std::uint8_t* codes = s0 >= layout.begin(k) ? b.codes.data() + (s0 - layout.begin(k)) : nullptr;
    return b.trellis.search(s, at(s0), e - s0, context, codes);
  }

  std::size_t blocks() const { return (layout.end(k) - layout.begin(k) + kBlock - 1) / kBlock; }

  // The guessed run: from the codec's start state over the warm-up, then the unit's blocks,
  // keeping the state at each block's start and at the end.
  void guess() {
    CodecState s{0, 5, 0, 0};
    for (std::uint64_t s0 = layout.first(k); s0 < layout.begin(k); s0 += kBlock) s = block(s, s0);
    const std::size_t n = blocks();
    for (std::size_t j = 0; j < n; ++j) {
      b.checks[j] = s;
      s = block(s, layout.begin(k) + j * kBlock);
    }
    b.checks[n] = s;
    guessed = true;
  }

  CodecState run(const CodecState& start) override {
    CodecState s = start;
    const std::size_t n = blocks();
    if (guessed) ++best_stats.guessed;  // the steps run one at a time
    for (std::size_t j = 0; j < n; ++j) {
      if (guessed && same_state(s, b.checks[j])) {
        if (j == 0) ++best_stats.hits;
        return b.checks[n];
      }
      if (guessed) ++best_stats.redone;
      s = block(s, layout.begin(k) + j * kBlock);
    }
    return s;
  }

  const Layout& layout;
  UnitBuffers& b;
  std::uint64_t k;
  bool guessed = false;
};

// Writes a unit's codes, packed, in order.
bool write_unit(const Layout& layout, UnitBuffers& b, std::uint64_t k, Packer& packer,
                std::uint32_t width, OutputFile& out, Progress& progress) {
  const std::size_t n = layout.end(k) - layout.begin(k);
  const std::size_t bytes = packer.pack(b.codes.data(), n, width, b.bytes.data());
  progress.update(layout.end(k));
  return out.write(b.bytes.data(), bytes);
}

bool encode_serial(TargetStream& stream, const Layout& layout, const CodecSetup& setup,
                   OutputFile& out, Progress& progress) {
  UnitBuffers b(setup, layout.unit);
  CodecState s{0, 5, 0, 0};
  Packer packer;
  for (std::uint64_t k = 0; k < layout.units(); ++k) {
    if (!stream.get(layout.first(k), layout.last(k), b.target.data())) return false;
    Unit unit(layout, b, k);
    s = unit.run(s);
    if (!write_unit(layout, b, k, packer, setup.comp + 1u, out, progress)) return false;
  }
  return true;
}

// The units on `threads` threads: each reads its targets in turn, searches them from a guess
// unless the true start state is already there, takes its step on the chain, and writes its
// bytes in turn. `started` false when no thread could be had: nothing has been read or
// written then.
bool encode_parallel(TargetStream& stream, const Layout& layout, const CodecSetup& setup,
                     OutputFile& out, Progress& progress, unsigned threads, bool& started) {
  std::vector<std::unique_ptr<UnitBuffers>> buffers;
  for (unsigned i = 0; i < threads; ++i) {
    buffers.emplace_back(new UnitBuffers(setup, layout.unit));
  }
  Crew crew;
  StepChain<CodecState> states(crew, CodecState{0, 5, 0, 0});
  Chain<bool> reads(crew, true);
  Chain<Packer> writes(crew, Packer{});
  const CrewGuard guard(crew);
  std::atomic<bool> short_source{false};
  auto work = [&](unsigned worker, std::uint64_t k) {
    UnitBuffers& b = *buffers[worker];
    bool token = true;
    if (!reads.wait(k, token)) return false;
    const bool got = stream.get(layout.first(k), layout.last(k), b.target.data());
    reads.pass(k, token);
    if (!got) {
      short_source = true;
      return false;
    }
    Unit unit(layout, b, k);
    if (!states.ready(k)) unit.guess();
    if (!states.arrive(k, unit)) return false;
    Packer packer;
    if (!writes.wait(k, packer)) return false;
    const bool ok = write_unit(layout, b, k, packer, setup.comp + 1u, out, progress);
    writes.pass(k, packer);
    return ok;
  };
  started = crew.start(threads, layout.units(), work) > 0;
  if (!started) return false;
  const bool complete = crew.join();
  return complete && !short_source;
}

bool encode_best(InputFile& src, const WavInput& in, OutputFile& out) {
  const CodecSetup setup = codec_setup();
  std::uint64_t unit = parallel_config.chunk != 0 ? parallel_config.chunk : kUnit;
  unit = (unit + kBlock - 1) / kBlock * kBlock;
  const Layout layout{in.count, unit};
  TargetStream stream(src, in, kWarmup + kLookahead);
  Progress progress(in.count);
  best_stats = BestStats{};
  const unsigned threads = crew_size(layout.units());
  bool complete = false;
  bool started = false;
  if (threads >= 2)
    complete = encode_parallel(stream, layout, setup, out, progress, threads, started);
  if (!started) complete = encode_serial(stream, layout, setup, out, progress);
  src.close();
  progress.finish();
  return complete;
}

}  // namespace

int best_voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
                 OutputFile& out) {
  zvd.comp = type;
  start_codec(static_cast<std::uint8_t>(type));

  const bool to_stdout = name_destination(fn, kZvdExt);
  if (!open_destination(fn, to_stdout, src, out)) return kStatusCantCreate;
  std::uint8_t header[kZvdHeaderSize];
  put_zvd_header(zvd, header);
  out.write(header, sizeof header);

  console::print("%s", kEncoding);

  bool complete = false;
  try {
    complete = encode_best(src, in, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(src, out);
  }
  if (!complete && !out.failed()) return source_ended(src, out);
  return finish_output(out, fn);
}

}  // namespace voxmill
