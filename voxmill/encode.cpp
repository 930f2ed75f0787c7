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
class EncodeJob final : public ChunkJob {
 public:
  EncodeJob(InputFile& src, const WavInput& in)
      : src_(src),
        in_(in),
        setup_(codec_setup()),
        bits_(setup_.comp + 1u),
        chunk_(chunk_length()),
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
    CodecState s{0, 5, 0, static_cast<std::uint32_t>(8 - w.s0 * bits_ % 8)};
    const std::size_t blocks = (w.len + kCheckEvery - 1) / kCheckEvery;
    for (std::size_t j = 0; j < blocks; ++j) {
      w.checks[j] = s;
      encode(w, s, j);
    }
    w.checks[blocks] = s;
  }

  void step(unsigned worker, std::uint64_t /*k*/, bool guessed) override {
    Worker& w = workers_[worker];
    const std::size_t blocks = guessed ? (w.len + kCheckEvery - 1) / kCheckEvery : 0;
    CodecState s = state_;
    const std::size_t met = meet(
        s, w.checks.get(), blocks, [](const CodecState& a, const CodecState& b) { return a == b; },
        [&](std::size_t j, CodecState& t) { encode(w, t, j); });
    if (!guessed) {
      for (std::size_t j = 0; j * kCheckEvery < w.len; ++j) encode(w, s, j);
    }
    // Where the runs met, the guessed run's end state is the true one; where they never did,
    // the chunk was encoded again whole.
    state_ = met < blocks ? w.checks[blocks] : s;
  }

  const std::uint8_t* render(unsigned worker, std::uint64_t k, std::uint64_t from,
                             std::uint64_t /*to*/, std::uint8_t* /*room*/) override {
    return workers_[worker].bytes.get() + (from - byte_at(k * chunk_));
  }

 private:
  struct Worker {
    std::unique_ptr<SampleReader> reader;
    std::unique_ptr<std::uint8_t[]> samples;
    std::unique_ptr<std::uint8_t[]> bytes;  // the bytes completed in the chunk
    std::unique_ptr<CodecState[]> checks;   // where each block begins, and the end
    std::uint64_t s0 = 0;
    std::size_t len = 0;
  };

  // The code bytes completed before sample `s` of the stream.
  std::uint64_t byte_at(std::uint64_t s) const { return s * bits_ / 8; }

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
