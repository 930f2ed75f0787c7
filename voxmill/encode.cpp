// WAV to voice file: the header written, the loader's samples streamed through the encoder into
// it, and the encoder's job for the engine.
#include "encode.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "encode_lanes.hpp"
#include "engine.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "output_file.hpp"
#include "status.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

// The encoder's job for the engine: chunk k is samples [k × chunk, (k + 1) × chunk) of the
// loader's stream, read, reduced and converted by a SampleReader of its thread. The encoder is
// a closed loop that follows its input, so a run from a wrong state meets the true run
// (estimate, step and packer alike; tools/convergence measures how far it runs: a few hundred
// to a few thousand samples for speech). A chunk's output is the code bytes completed inside
// it: the packer's position at any sample is known, so the byte the previous chunk leaves
// incomplete is completed by this one from the true state.
//
// A chunk that begins on a byte boundary of the code stream is encoded, but for its last
// kLaneChunk - 1 samples at most, as eight stretches side by side (encode_lanes): each lane
// first encodes the block before its stretch from the guess, so that it begins the stretch on
// or near the state the lane before ends in, and each stretch is then held to the one before
// as a chunk is held to its predecessor. The rest of the chunk follows in the single run.
class EncodeJob final : public ChunkJob {
 public:
  EncodeJob(InputFile& src, const WavInput& in)
      : src_(src),
        in_(in),
        setup_(codec_setup()),
        bits_(setup_.comp + 1u),
        chunk_(chunk_length(in.count)),
        blocks_(narrow_cast<std::size_t>((chunk_ + kCheckEvery - 1) / kCheckEvery)),
        state_(codec_state()) {}

  // The encoder's state after the last chunk.
  const CodecState& end_state() const { return state_; }

  std::uint64_t chunks() const override { return (in_.count + chunk_ - 1) / chunk_; }

  void make_workers(unsigned count) override {
    workers_.resize(count);
    for (Worker& w : workers_) {
      w.reader.reset(new SampleReader(in_));
      w.samples.reset(new std::uint8_t[chunk_]);
      w.bytes.reset(new std::uint8_t[max_code_bytes(narrow_cast<std::size_t>(chunk_))]);
      w.checks.reset(new CodecState[blocks_ + 1]);
      if (chunk_ >= kLaneChunk) w.warm.reset(new std::uint8_t[kEncodeLanes * kWarmBytes]);
    }
  }

  OutputSpan output(std::uint64_t k) const override {
    return {byte_at(k * chunk_), byte_at(std::min<std::uint64_t>(in_.count, (k + 1) * chunk_))};
  }

  bool read(unsigned worker, std::uint64_t k) override {
    Worker& w = workers_[worker];
    w.s0 = k * chunk_;
    w.len = narrow_cast<std::size_t>(std::min<std::uint64_t>(in_.count, w.s0 + chunk_) - w.s0);
    return w.reader->read(src_, w.s0, w.s0 + w.len, w.samples.get());
  }

  // The packer at the chunk's start lacks the bits of its position; the bits of the previous
  // chunk it holds are unknown and left 0.
  void guess(unsigned worker, std::uint64_t /*k*/) override {
    Worker& w = workers_[worker];
    encode_chunk(w, nullptr);
  }

  void step(unsigned worker, std::uint64_t /*k*/, bool guessed) override {
    Worker& w = workers_[worker];
    if (!guessed) {
      state_ = encode_chunk(w, &state_);
      return;
    }
    // Where the runs met, the guessed run's end state is the true one; where they never did,
    // the chunk was encoded again whole.
    state_ = step_blocks(
                 state_, w.checks.get(), block_count(w), true,
                 [&](const CodecState& a, const CodecState& b) {
                   return same_from(w, static_cast<std::size_t>(&b - w.checks.get()), a, b);
                 },
                 [&](std::size_t j, CodecState& t) { encode(w, t, j); })
                 .end;
  }

  const std::uint8_t* render(unsigned worker, std::uint64_t k, std::uint64_t from,
                             std::uint64_t /*to*/, std::uint8_t* /*room*/) override {
    return workers_[worker].bytes.get() + (from - byte_at(k * chunk_));
  }

 private:
  // The samples of a chunk's part in lanes: kEncodeLanes stretches of whole blocks.
  static constexpr std::size_t kLaneChunk = kEncodeLanes * kCheckEvery;
  // The code bytes of a lane's warm-up, a block (3-bit codes, the larger).
  static constexpr std::size_t kWarmBytes = kCheckEvery * 3 / 8;

  struct Worker {
    std::unique_ptr<SampleReader> reader;
    std::unique_ptr<std::uint8_t[]> samples;
    std::unique_ptr<std::uint8_t[]> bytes;  // the bytes completed in the chunk
    std::unique_ptr<CodecState[]> checks;   // where each block begins, and the end
    std::unique_ptr<std::uint8_t[]> warm;   // the lanes' warm-up bytes, thrown away
    std::uint64_t s0 = 0;
    std::size_t len = 0;
  };

  // The code bytes completed before sample `s` of the stream.
  std::uint64_t byte_at(std::uint64_t s) const { return s * bits_ / 8; }

  std::size_t block_count(const Worker& w) const { return (w.len + kCheckEvery - 1) / kCheckEvery; }

  // Whether runs in states `a` and `b` where block j begins give the same bytes and end state
  // from there on: the same estimate and step, and the packer's bits alike, or none held (on a
  // byte boundary) with at least eight samples to go, after which the packer holds only bits of
  // codes the two runs share.
  bool same_from(const Worker& w, std::size_t j, const CodecState& a, const CodecState& b) const {
    if (a.est != b.est || a.delta != b.delta) return false;
    return a.rdata == b.rdata || (a.rcnt == 8 && b.rcnt == 8 && w.len - j * kCheckEvery >= 8);
  }

  // The samples of the chunk encoded in lanes: a whole number of kLaneChunk, where the chunk
  // begins on a byte boundary; 0 elsewhere.
  std::size_t lane_samples(const Worker& w) const {
    if (w.warm == nullptr || w.s0 * bits_ % 8 != 0) return 0;
    return w.len / kLaneChunk * kLaneChunk;
  }

  // Encodes the whole chunk from `*start`, or where that is null from a guess, keeping the state
  // where each block begins (checks[j]) and at the end (checks[blocks]); returns the end state.
  CodecState encode_chunk(Worker& w, const CodecState* start) const {
    const std::size_t lanes = lane_samples(w);
    CodecState s = start_state();
    s.rcnt = static_cast<std::uint32_t>(8 - w.s0 * bits_ % 8);
    if (start != nullptr) s = *start;
    if (lanes > 0) s = encode_in_lanes(w, lanes, s);
    return guess_blocks(s, w.checks.get(), lanes / kCheckEvery, block_count(w),
                        [&](std::size_t j, CodecState& t) { encode(w, t, j); });
  }

  // Encodes samples [0, n) of the chunk (a multiple of kLaneChunk) as kEncodeLanes stretches
  // side by side, lane 0 from `first`; the others begin from a guess a block before their
  // stretches and are then held to the lane before (from its end state, their blocks encoded
  // again one at a time until the runs meet), so that the bytes and kept states are those of one
  // run from `first`. Returns the state after sample n.
  CodecState encode_in_lanes(Worker& w, std::size_t n, const CodecState& first) const {
    const std::size_t span = n / kEncodeLanes;
    const std::size_t span_blocks = span / kCheckEvery;
    CodecState s[kEncodeLanes];
    const std::uint8_t* in[kEncodeLanes];
    std::uint8_t* out[kEncodeLanes];
    for (std::size_t l = 0; l < kEncodeLanes; ++l) {
      s[l] = start_state();
      // Lane 0 has no samples before its stretch here; it encodes its own first block meanwhile,
      // to no purpose.
      in[l] = w.samples.get() + (l == 0 ? 0 : l * span - kCheckEvery);
      out[l] = w.warm.get() + l * kWarmBytes;
    }
    encode_lanes(setup_, s, in, kCheckEvery, out);
    s[0] = first;
    CodecState* checks = w.checks.get();
    for (std::size_t b = 0; b < span_blocks; ++b) {
      for (std::size_t l = 0; l < kEncodeLanes; ++l) {
        const std::size_t from = l * span + b * kCheckEvery;
        checks[l * span_blocks + b] = s[l];
        in[l] = w.samples.get() + from;
        out[l] = w.bytes.get() + from * bits_ / 8;
      }
      encode_lanes(setup_, s, in, kCheckEvery, out);
    }
    CodecState end = s[0];
    for (std::size_t l = 1; l < kEncodeLanes; ++l) {
      CodecState* lane = checks + l * span_blocks;
      CodecState t = end;
      const std::size_t j = meet(
          t, lane, span_blocks,
          [](const CodecState& a, const CodecState& b) {
            return a.est == b.est && a.delta == b.delta;
          },
          [&](std::size_t i, CodecState& u) {
            lane[i] = u;
            encode(w, u, l * span_blocks + i);
          });
      // Never met: the stretch encoded again whole.
      end = j < span_blocks ? s[l] : t;
    }
    return end;
  }

  // Encodes block j of the chunk from `s`.
  void encode(Worker& w, CodecState& s, std::size_t j) const {
    const std::size_t at = j * kCheckEvery;
    const std::size_t n = std::min(kCheckEvery, w.len - at);
    encode_run(setup_, s, w.samples.get() + at, n,
               w.bytes.get() + (byte_at(w.s0 + at) - byte_at(w.s0)));
  }

  InputFile& src_;
  const WavInput& in_;
  CodecSetup setup_;
  std::uint64_t bits_;
  std::uint64_t chunk_;
  std::size_t blocks_;
  std::vector<Worker> workers_;
  CodecState state_;
};

// Streams the samples of `in` through the encoder into `out`: through the engine where they
// make at least two chunks (and the reader can take the rate), else in this thread.
EngineEnd encode_stream(InputFile& src, const WavInput& in, OutputFile& out) {
  if (engine_takes(in.count) && SampleReader::usable(in)) {
    EncodeJob job(src, in);
    const EngineEnd end = run_chunks(job, out);
    src.close();
    if (end == EngineEnd::kDone) set_codec_state(job.end_state());
    return end;
  }
  // Each piece of samples goes through the packer as it comes; bits of a byte still
  // incomplete at the end are never written.
  std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[max_code_bytes(kPiece)]);
  auto encode = [&](const std::uint8_t* samples, std::size_t n) {
    const std::size_t k = to_adpcm_block(samples, n, codes.get());
    return out.write(codes.get(), k);
  };
  if (read_samples(src, in, encode)) return EngineEnd::kDone;
  return out.failed() ? EngineEnd::kWriteFailed : EngineEnd::kSourceFailed;
}

}  // namespace

int voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
            OutputFile& out) {
  return write_voice_file(src, in, type, fn, out, encode_stream);
}

int write_voice_file(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
                     OutputFile& out, const CodeSamples& code) {
  zvd.comp = type;
  start_codec(static_cast<std::uint8_t>(type));

  const bool to_stdout = name_destination(fn, kZvdExt);
  if (!open_destination(fn, to_stdout, src, out)) return kStatusCantCreate;
  std::uint8_t header[kZvdHeaderSize];
  put_zvd_header(zvd, header);
  out.write(header, sizeof header);

  console::print("%s", kEncoding);

  EngineEnd end = EngineEnd::kDone;
  try {
    end = code(src, in, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(src, out);
  }
  if (end == EngineEnd::kSourceFailed) return source_ended(src, out);
  return finish_output(out, fn);
}

}  // namespace voxmill
