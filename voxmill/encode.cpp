#include "encode.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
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

// The parallel encoder: the loader's samples are cut into chunks of `chunk` samples, and a crew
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

// Encodes a chunk's `len` samples, the first being sample `s0` of the stream, into `bytes`
// (the bytes completed in it) from the start state `chain` hands chunk `k`, and passes its end
// state on; `checks` has room for a state per kCheckEvery samples. Returns the number of bytes,
// or -1 when the crew stopped.
std::ptrdiff_t encode_chunk(const CodecSetup& setup, Chain<CodecState>& chain, std::uint64_t k,
                            std::uint64_t s0, const std::uint8_t* samples, std::size_t len,
                            std::uint8_t* bytes, CodecState* checks) {
  const std::uint64_t bits = setup.comp + 1u;
  // The bytes completed before sample `at` of the chunk.
  auto bytes_before = [&](std::size_t at) { return (s0 + at) * bits / 8 - s0 * bits / 8; };
  CodecState s{};
  if (chain.ready(k)) {
    if (!chain.wait(k, s)) return -1;
    const std::size_t made = encode_run(setup, s, samples, len, bytes);
    chain.pass(k, s);
    return static_cast<std::ptrdiff_t>(made);
  }
  const std::size_t blocks = (len + kCheckEvery - 1) / kCheckEvery;
  // The packer at the chunk's start lacks the bits of its position; the bits of the previous
  // chunk it holds are unknown and left 0.
  CodecState guess{0, 5, 0, static_cast<std::uint32_t>(8 - s0 * bits % 8)};
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::size_t at = j * kCheckEvery;
    encode_run(setup, guess, samples + at, std::min(kCheckEvery, len - at),
               bytes + bytes_before(at));
    checks[j] = guess;
  }
  if (!chain.wait(k, s)) return -1;
  std::size_t j = 0;
  for (; j < blocks; ++j) {
    const std::size_t at = j * kCheckEvery;
    encode_run(setup, s, samples + at, std::min(kCheckEvery, len - at), bytes + bytes_before(at));
    if (s == checks[j]) break;
  }
  chain.pass(k, j == blocks ? s : checks[blocks - 1]);
  return static_cast<std::ptrdiff_t>(bytes_before(len));
}

// A chunk's samples and code bytes; a ring of them passes between the loader and the crew.
struct EncodeSlot {
  std::unique_ptr<std::uint8_t[]> samples;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::unique_ptr<CodecState[]> checks;
  std::uint64_t next_chunk;  // the chunk that may be loaded into it next
};

// The parallel form of the serial stream below: the loader runs in this thread and fills the
// slots; `threads` threads encode them and write their bytes at their offsets in a regular
// file, in order otherwise. `started` false when no thread could be had: nothing has been read
// or written then. False when the source ended early or a write failed.
bool encode_parallel(InputFile& src, const WavInput& in, OutputFile& out, unsigned threads,
                     std::uint64_t chunk, bool& started) {
  const CodecSetup setup = codec_setup();
  const std::uint64_t count = in.count;
  const std::uint64_t chunks = (count + chunk - 1) / chunk;
  const std::size_t ring = threads + 1;
  std::vector<EncodeSlot> slots(ring);
  for (std::size_t i = 0; i < ring; ++i) {
    slots[i].samples.reset(new std::uint8_t[chunk]);
    slots[i].bytes.reset(new std::uint8_t[max_code_bytes(chunk)]);
    slots[i].checks.reset(new CodecState[(chunk + kCheckEvery - 1) / kCheckEvery]);
    slots[i].next_chunk = i;
  }
  const bool at_offsets = out.regular_file();
  const std::uint64_t base = out.position();
  const std::uint64_t bits = setup.comp + 1u;
  Crew crew;
  Chain<CodecState> states(crew, codec_state());
  Chain<bool> turn(crew, true);
  const CrewGuard guard(crew);
  std::uint64_t filled = 0;  // chunks loaded, under crew.mutex
  auto work = [&](unsigned, std::uint64_t k) {
    EncodeSlot& slot = slots[k % ring];
    {
      std::unique_lock<std::mutex> lock(crew.mutex);
      crew.changed.wait(lock, [&] { return filled > k || crew.stopped_locked(); });
      if (filled <= k) return false;
    }
    const std::uint64_t s0 = k * chunk;
    const std::size_t len = std::min(count, s0 + chunk) - s0;
    const std::ptrdiff_t made = encode_chunk(setup, states, k, s0, slot.samples.get(), len,
                                             slot.bytes.get(), slot.checks.get());
    if (made < 0) return false;
    const auto n = static_cast<std::size_t>(made);
    bool ok = false;
    if (at_offsets) {
      ok = out.write_at(base + s0 * bits / 8, slot.bytes.get(), n);
    } else {
      bool token = true;
      if (!turn.wait(k, token)) return false;
      ok = out.write(slot.bytes.get(), n);
      turn.pass(k, token);
    }
    std::lock_guard<std::mutex> lock(crew.mutex);
    slot.next_chunk = k + ring;
    crew.changed.notify_all();
    return ok;
  };
  started = crew.start(threads, chunks, work) > 0;
  if (!started) return false;
  // The loader fills chunk after chunk, each once its slot is free.
  std::uint64_t k = 0;
  std::size_t held = 0;
  bool slot_ready = false;
  auto load = [&](const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (!slot_ready) {
        std::unique_lock<std::mutex> lock(crew.mutex);
        crew.changed.wait(lock,
                          [&] { return slots[k % ring].next_chunk == k || crew.stopped_locked(); });
        if (crew.stopped_locked()) return false;
        slot_ready = true;
      }
      const std::uint64_t want = std::min(count, (k + 1) * chunk) - k * chunk;
      const std::size_t take = std::min<std::uint64_t>(n, want - held);
      std::copy(p, p + take, slots[k % ring].samples.get() + held);
      held += take;
      p += take;
      n -= take;
      if (held == want) {
        std::lock_guard<std::mutex> lock(crew.mutex);
        filled = ++k;
        held = 0;
        slot_ready = false;
        crew.changed.notify_all();
      }
    }
    return true;
  };
  const bool loaded = read_samples(src, in, Sink(load)) && k == chunks;
  if (!loaded) crew.stop();
  const bool complete = crew.join();
  if (!loaded || !complete) return false;
  set_codec_state(states.last());
  return !at_offsets || out.skip_to(base + count * bits / 8);
}

// Streams the samples of `in` through the encoder into `out`: in parallel where they make at
// least two chunks and more than one CPU (or the tests' setting) gives threads for them, else
// in this thread (and a second for the loader, from kRelayFrom bytes of samples on).
bool encode_stream(InputFile& src, const WavInput& in, OutputFile& out) {
  const std::uint64_t chunk = parallel_config.chunk != 0 ? parallel_config.chunk : kChunkSamples;
  const unsigned threads = crew_size((in.count + chunk - 1) / chunk);
  if (threads >= 2 && in.count >= 2 * chunk) {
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
