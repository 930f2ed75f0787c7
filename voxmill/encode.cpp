#include "encode.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "output_file.hpp"
#include "parallel.hpp"
#include "relay.hpp"
#include "status.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

// Sample areas from this size on are encoded with a second thread.
constexpr std::uint32_t kRelayFrom = std::uint32_t{8} << 20;

// The parallel encoder: the stream of samples is cut into chunks of `chunk` samples, and a crew
// of threads encodes them, each chunk from a guessed state unless its predecessor's end state
// is already known. The encoder is a closed loop that follows its input, so a run from a wrong
// state meets the true run (estimate, step and packer alike; tools/convergence measures how
// far it runs: a few hundred to a few thousand samples for speech). When the true start state
// arrives, the chunk is encoded again from it, block by block, until the two runs agree at the
// end of a block; from there the guessed run's code bytes and end state are the true ones.
// Where they never agree the chunk is encoded whole from its true state. A chunk's bytes are
// those completed inside it: the packer's position at any sample is known, so the byte the
// previous chunk leaves incomplete is completed by this one from the true state.
constexpr std::uint64_t kChunkSamples = std::uint64_t{1} << 18;
// Samples between the states a guessed run keeps.
constexpr std::size_t kCheckEvery = 4096;

// A chunk's step on the chain: encodes its `len` samples (the first being sample `s0` of the
// stream) into `bytes` (the bytes completed in it) from the true start state, whole, or
// (`guessed`: the guessed run is done, its states in `checks`, one per kCheckEvery samples)
// until the two runs agree; gives the next chunk its state.
struct EncodeStep final : StepChain<CodecState>::Step {
  EncodeStep(const CodecSetup& setup_, std::uint64_t s0_, const std::uint8_t* samples_,
             std::size_t len_, std::uint8_t* bytes_, CodecState* checks_)
      : setup(setup_), s0(s0_), samples(samples_), len(len_), bytes(bytes_), checks(checks_) {}

  // The bytes completed before sample `at` of the chunk.
  std::size_t bytes_before(std::size_t at) const {
    const std::uint64_t bits = setup.comp + 1u;
    return narrow_cast<std::size_t>((s0 + at) * bits / 8 - s0 * bits / 8);
  }

  // Encodes samples [at, at + n) of the chunk from `s`.
  void encode(CodecState& s, std::size_t at, std::size_t n) const {
    encode_run(setup, s, samples + at, n, bytes + bytes_before(at));
  }

  CodecState run(const CodecState& start) override {
    CodecState s = start;
    if (!guessed) {
      encode(s, 0, len);
      return s;
    }
    const std::size_t blocks = (len + kCheckEvery - 1) / kCheckEvery;
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t at = j * kCheckEvery;
      encode(s, at, std::min(kCheckEvery, len - at));
      if (s == checks[j]) return checks[blocks - 1];
    }
    return s;  // never agreed: encoded whole from the true state
  }

  const CodecSetup& setup;
  std::uint64_t s0;
  const std::uint8_t* samples;
  std::size_t len;
  std::uint8_t* bytes;
  CodecState* checks;
  bool guessed = false;
};

// Encodes a chunk: from a guess while its start state is not there yet, then its step on the
// chain. Returns the number of bytes, or -1 when the crew stopped.
std::ptrdiff_t encode_chunk(StepChain<CodecState>& chain, std::uint64_t k, EncodeStep& step) {
  if (!chain.ready(k)) {
    const std::size_t blocks = (step.len + kCheckEvery - 1) / kCheckEvery;
    // The packer at the chunk's start lacks the bits of its position; the bits of the previous
    // chunk it holds are unknown and left 0.
    const std::uint64_t bits = step.setup.comp + 1u;
    CodecState guess{0, 5, 0, static_cast<std::uint32_t>(8 - step.s0 * bits % 8)};
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t at = j * kCheckEvery;
      step.encode(guess, at, std::min(kCheckEvery, step.len - at));
      step.checks[j] = guess;
    }
    step.guessed = true;
  }
  if (!chain.arrive(k, step)) return -1;
  return static_cast<std::ptrdiff_t>(step.bytes_before(step.len));
}

// What an encoding thread works in.
struct EncodeBuffers {
  std::unique_ptr<SampleReader> reader;
  std::unique_ptr<std::uint8_t[]> samples;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::unique_ptr<CodecState[]> checks;
};

// The parallel form of the serial stream below: `threads` threads each read, reduce and convert
// the frames of a chunk (SampleReader), encode it and write its bytes at their offsets in a
// regular file, in order otherwise. `started` false when no thread could be had: nothing has
// been read or written then. False when the source ended early or a write failed.
bool encode_parallel(InputFile& src, const WavInput& in, OutputFile& out, unsigned threads,
                     std::uint64_t chunk, bool& started) {
  const CodecSetup setup = codec_setup();
  const std::uint64_t count = in.count;
  const std::uint64_t chunks = (count + chunk - 1) / chunk;
  std::vector<EncodeBuffers> buffers(threads);
  for (EncodeBuffers& b : buffers) {
    b.reader.reset(new SampleReader(in));
    b.samples.reset(new std::uint8_t[chunk]);
    b.bytes.reset(new std::uint8_t[max_code_bytes(narrow_cast<std::size_t>(chunk))]);
    b.checks.reset(new CodecState[(chunk + kCheckEvery - 1) / kCheckEvery]);
  }
  const bool at_offsets = out.regular_file();
  const std::uint64_t base = out.position();
  const std::uint64_t bits = setup.comp + 1u;
  Crew crew;
  StepChain<CodecState> states(crew, codec_state());
  Chain<bool> turn(crew, true);
  const CrewGuard guard(crew);
  std::atomic<bool> short_source{false};
  auto work = [&](unsigned worker, std::uint64_t k) {
    EncodeBuffers& b = buffers[worker];
    const std::uint64_t s0 = k * chunk;
    const std::size_t len = narrow_cast<std::size_t>(std::min(count, s0 + chunk) - s0);
    if (!b.reader->read(src, s0, s0 + len, b.samples.get())) {
      short_source = true;
      return false;
    }
    EncodeStep step(setup, s0, b.samples.get(), len, b.bytes.get(), b.checks.get());
    const std::ptrdiff_t made = encode_chunk(states, k, step);
    if (made < 0) return false;
    const auto n = static_cast<std::size_t>(made);
    if (at_offsets) return out.write_at(base + s0 * bits / 8, b.bytes.get(), n);
    bool token = true;
    if (!turn.wait(k, token)) return false;
    const bool ok = out.write(b.bytes.get(), n);
    turn.pass(k, token);
    return ok;
  };
  started = crew.start(threads, chunks, work) > 0;
  if (!started) return false;
  const bool complete = crew.join();
  src.close();
  if (short_source || !complete) return false;
  set_codec_state(states.last());
  return !at_offsets || out.skip_to(base + count * bits / 8);
}

// Streams the samples of `in` through the encoder into `out`: in parallel where they make at
// least two chunks and more than one CPU (or the tests' setting) gives threads for them, else
// in this thread (and a second for the loader, from kRelayFrom bytes of samples on).
bool encode_stream(InputFile& src, const WavInput& in, OutputFile& out) {
  const std::uint64_t chunk = parallel_config.chunk != 0 ? parallel_config.chunk : kChunkSamples;
  const unsigned threads = crew_size((in.count + chunk - 1) / chunk);
  if (threads >= 2 && in.count >= 2 * chunk && SampleReader::usable(in)) {
    bool started = false;
    const bool complete = encode_parallel(src, in, out, threads, chunk, started);
    if (started) return complete;
  }
  // Each piece of samples goes through the packer as it comes; bits of a byte still
  // incomplete at the end are never written.
  std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[max_code_bytes(kPiece)]);
  auto encode = [&](const std::uint8_t* samples, std::size_t n) {
    const std::size_t k = to_adpcm_block(samples, n, codes.get());
    return out.write(codes.get(), k);
  };
  // A long recording is read, reduced and converted in this thread while the codec and the
  // output run in a second one; a short one is not worth a thread.
  return relay_if(in.size >= kRelayFrom, encode,
                  [&](Sink to) { return read_samples(src, in, to); });
}

}  // namespace

int voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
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
    complete = encode_stream(src, in, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(src, out);
  }
  if (!complete && !out.failed()) return source_ended(src, out);
  return finish_output(out, fn);
}

}  // namespace voxmill
