#include "decode.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "bresenham.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "lanes.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "output_file.hpp"
#include "parallel.hpp"
#include "rate_map.hpp"
#include "relay.hpp"
#include "status.hpp"
#include "wav_header.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

constexpr std::uint32_t kCodeRate = 9600;

// Code bytes are read in chunks of this many: whole groups of three bytes, so that only the
// last chunk can end inside one; 3-bit codes then make at most 8 / 3 as many codes.
constexpr std::size_t kCodeBytes = std::size_t{3} << 12;
constexpr std::size_t kMaxCodes = kCodeBytes * 4;
static_assert(kMaxCodes <= kPiece);

// Voice files of at least this many code bytes are decoded with a second thread.
constexpr std::uint32_t kRelayFrom = std::uint32_t{2} << 20;

bool comp_supported(std::uint16_t comp) { return comp == 1 || comp == 2; }

// What the streaming ended with.
enum class Stream { kDone, kShortSource, kWriteFailed };

// Streams the `size` code bytes from offset 16 of `fp` through the decoder (started) and, unless
// the rate stays, the converter to `dstsize` samples, into `out`.
Stream decode_serial(InputFile& fp, std::uint32_t size, std::uint64_t n, std::uint32_t freq,
                     std::uint32_t dstsize, OutputFile& out) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kCodeBytes]);
  std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[kMaxCodes]);
  std::unique_ptr<std::uint8_t[]> samples(new std::uint8_t[kMaxCodes]);
  std::unique_ptr<Bresenham> conv;
  if (freq != kCodeRate && n > 0) conv.reset(new Bresenham(dstsize, static_cast<std::uint32_t>(n)));
  auto write = [&out](const std::uint8_t* p, std::size_t k) { return out.write(p, k); };
  auto convert = [&](const std::uint8_t* p, std::size_t k) {
    return conv ? conv->feed(p, k, write) : write(p, k);
  };
  bool short_source = false;
  auto decode = [&](Sink hand_on) {
    std::uint64_t at = kZvdHeaderSize;
    std::uint32_t left = size;
    while (left > 0) {
      const std::size_t k = left < kCodeBytes ? left : kCodeBytes;
      if (!fp.read_at(at, bytes.get(), k)) {
        short_source = true;
        return false;
      }
      at += k;
      left -= static_cast<std::uint32_t>(k);
      const std::size_t count = cut_codes(CompBit, bytes.get(), k, codes.get());
      to_wav_block(codes.get(), count, samples.get());
      if (!hand_on(samples.get(), count)) return false;
    }
    return true;
  };
  // A long voice file is read, cut and decoded in this thread while the rate conversion and the
  // output run in a second one; a short one is not worth a thread.
  const bool complete = relay_if(size >= kRelayFrom, convert, decode);
  if (short_source) return Stream::kShortSource;
  if (!complete || (conv && !conv->finish(write))) return Stream::kWriteFailed;
  return Stream::kDone;
}

// The parallel decoder. The codes are cut into chunks of `chunk` codes (at any point of the bit
// packing), and a crew of threads decodes them, each chunk from a guessed state (the start
// state) unless its predecessor's end state is already known. The decoder's state converges:
// once the step has settled, the leak pulls the estimate of a run from a wrong state onto the
// true one (tools/convergence measures how far it runs; a few thousand codes for speech). So
// when the true start state arrives, the chunk is decoded again from it, block by block, until
// the two runs meet at the end of a block; from there the guessed run's samples and end state
// are the true ones, and the next chunk gets its start state at once. Without the leak the
// estimates never meet, but once the steps agree they differ by a constant: the end state is
// the guessed one moved by it, and the rest of the chunk is decoded again off the chain. Where
// the runs never meet the chunk is decoded whole from its true state, so the worst case is the
// serial time. Either way every sample is what the serial decoder gives.
constexpr std::uint64_t kChunkCodes = std::uint64_t{1} << 18;
// Codes between the states a guessed run keeps.
constexpr std::size_t kCheckEvery = 4096;
// Codes before a chunk that its guessed run decodes first, from the guess, so that it begins
// the chunk itself in a state near the true one: on speech, mostly on it, and the chunk's step
// on the chain then finds the runs met at once instead of after a few blocks decoded again
// (about 30,000 codes a chunk, which the chain ran one chunk after another). It costs an eighth
// more of the guessed runs' decoding.
constexpr std::uint64_t kWarmUp = std::uint64_t{1} << 15;

// Whether a run from the true state and one from a guess give the same samples from here on.
bool decoder_met(const CodecSetup& setup, const CodecState& a, const CodecState& b) {
  return a.delta == b.delta && (a.est == b.est || !setup.leak);
}

// The codes of a chunk, cut from its bytes a block at a time into a buffer that stays in the
// cache. `bytes` starts at a group boundary, `skip` codes before the chunk's first.
class ChunkCodes {
 public:
  ChunkCodes(std::uint8_t comp, const std::uint8_t* bytes, std::size_t size, std::uint64_t skip,
             std::uint8_t* buffer)
      : comp_(comp),
        group_(comp == 1 ? 4 : 8),
        group_bytes_(comp == 1 ? 1 : 3),
        bytes_(bytes),
        size_(size),
        skip_(skip),
        buffer_(buffer) {}

  // The `n` codes (at most kCheckEvery) from code `at` of the chunk on.
  const std::uint8_t* cut(std::size_t at, std::size_t n) const { return cut(at, n, buffer_); }
  // The same, cut into `into` (of kBuffer bytes).
  const std::uint8_t* cut(std::size_t at, std::size_t n, std::uint8_t* into) const {
    const std::uint64_t first = skip_ + at;
    const std::uint64_t g0 = first / group_;
    const std::uint64_t b0 = g0 * group_bytes_;
    const std::uint64_t b1 =
        std::min<std::uint64_t>(size_, (first + n + group_ - 1) / group_ * group_bytes_);
    cut_codes(comp_, bytes_ + b0, narrow_cast<std::size_t>(b1 - b0), into);
    return into + (first - g0 * group_);
  }

  // Room a buffer needs.
  static constexpr std::size_t kBuffer = kCheckEvery + 16;

 private:
  std::uint8_t comp_;
  std::uint64_t group_;
  std::uint64_t group_bytes_;
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::uint64_t skip_;
  std::uint8_t* buffer_;
};

// Decodes codes [from, to) of the chunk into `samples` from state `s`, a block at a time.
void decode_span(const CodecSetup& setup, CodecState& s, const ChunkCodes& codes, std::size_t from,
                 std::size_t to, std::uint8_t* samples) {
  for (std::size_t at = from; at < to; at += kCheckEvery) {
    const std::size_t n = std::min(kCheckEvery, to - at);
    decode_run(setup, s, codes.cut(at, n), n, samples + at);
  }
}

// The state a run from a guess begins in: the codec's own start.
constexpr CodecState kGuess{0, 5, 0, 8};

// A chunk's codes as the threads decode them: `codes` from the chunk's first, `all` from
// `warm_len` codes before it, and room to cut kLanes blocks at once.
struct ChunkInput {
  const ChunkCodes& codes;
  const ChunkCodes& all;
  std::size_t warm_len;
  std::uint8_t* lane_codes;  // kLanes buffers of ChunkCodes::kBuffer bytes
};

// A chunk whose length is a multiple of kLaneChunk is decoded as kLanes stretches side by side
// where the processor can (decode_lanes) and the leak makes runs from different states meet.
constexpr std::size_t kLaneChunk = kLanes * kCheckEvery;
// The codes before its stretch that each lane decodes first, from the guess: on speech enough
// for the lane to begin its stretch on the state the lane before it ends in.
constexpr std::size_t kLaneWarmUp = 8 * kCheckEvery;

// Whether a chunk of `len` codes is decoded in lanes: from a known start state (`known`), or
// from a guess, for which lane 0 needs the warm-up codes before the chunk.
bool lanes_fit(const CodecSetup& setup, const ChunkInput& in, std::size_t len, bool known) {
  if (!setup.leak || len == 0 || len % kLaneChunk != 0 || in.lane_codes == nullptr ||
      !lanes_available()) {
    return false;
  }
  const std::size_t span = len / kLanes;
  // Lane 1's warm-up begins kLaneWarmUp codes before its stretch.
  if (span + in.warm_len < kLaneWarmUp) return false;
  return known || in.warm_len >= kLaneWarmUp;
}

// Decodes the chunk's `len` codes (lanes_fit) as kLanes stretches side by side: lane l takes the
// l-th stretch, after decoding the kLaneWarmUp codes before it from the guess, so that it begins
// its stretch near the state the lane before ends in, mostly on it. Lane 0 begins from `*first`
// where that is known, else from its warm-up (the chunk's guess). Then each stretch is held to
// the one before: from the state the lane before ended in, its blocks are decoded again one at a
// time until the runs meet (at once, mostly), so that the samples, and the states in `checks`
// (checks[j] where block j begins, checks[blocks] at the end), are those of one run through the
// chunk from lane 0's start. Returns the state at the end.
CodecState decode_in_lanes(const CodecSetup& setup, const ChunkInput& in, std::size_t len,
                           const CodecState* first, std::uint8_t* samples, CodecState* checks) {
  const std::size_t span = len / kLanes;
  const std::size_t span_blocks = span / kCheckEvery;
  CodecState s[kLanes];
  const std::uint8_t* at[kLanes];
  std::uint8_t* out[kLanes];
  for (CodecState& state : s) state = kGuess;
  auto buffer = [&](std::size_t l) { return in.lane_codes + l * ChunkCodes::kBuffer; };
  for (std::size_t r = 0; r < kLaneWarmUp; r += kCheckEvery) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Lane 0 from a known state decodes its own first codes meanwhile, to no purpose.
      at[l] = l == 0 && first != nullptr
                  ? in.codes.cut(r, kCheckEvery, buffer(l))
                  : in.all.cut(in.warm_len + l * span - kLaneWarmUp + r, kCheckEvery, buffer(l));
    }
    decode_lanes(setup, s, at, kCheckEvery, nullptr);
  }
  if (first != nullptr) s[0] = *first;
  for (std::size_t b = 0; b < span_blocks; ++b) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t from = l * span + b * kCheckEvery;
      checks[l * span_blocks + b] = s[l];
      at[l] = in.codes.cut(from, kCheckEvery, buffer(l));
      out[l] = samples + from;
    }
    decode_lanes(setup, s, at, kCheckEvery, out);
  }
  CodecState end = s[0];
  for (std::size_t l = 1; l < kLanes; ++l) {
    std::size_t j = l * span_blocks;
    const std::size_t stop = j + span_blocks;
    CodecState t = end;
    while (j < stop && !decoder_met(setup, t, checks[j])) {
      checks[j] = t;
      decode_span(setup, t, in.codes, j * kCheckEvery, (j + 1) * kCheckEvery, samples);
      ++j;
    }
    // Never met: the stretch decoded again whole.
    end = j < stop ? s[l] : t;
  }
  checks[len / kCheckEvery] = end;
  return end;
}

// What a chunk hands the next: the decoder's state at its end, and the last samples of the
// stream up to there that the next chunk's first slots of the rate converter may read.
struct DecodeLink {
  CodecState state;
  std::vector<std::uint8_t> tail;
};

// The link after a chunk of `len` true samples at `samples`, from the link it got: at most
// `keep` samples of the tail.
DecodeLink next_link(const CodecState& end, const DecodeLink& got, const std::uint8_t* samples,
                     std::size_t len, std::size_t keep) {
  DecodeLink link{end, {}};
  if (keep == 0) return link;
  const std::size_t own = std::min(len, keep);
  const std::size_t old = std::min(got.tail.size(), keep - own);
  link.tail.reserve(old + own);
  link.tail.assign(got.tail.end() - static_cast<std::ptrdiff_t>(old), got.tail.end());
  link.tail.insert(link.tail.end(), samples + len - own, samples + len);
  return link;
}

// A chunk's step on the chain: decodes its `len` codes into `samples` from the true start
// state, whole, or (`guessed`: the guessed run is done; checks[j] is the state it began block j
// of kCheckEvery codes in, checks[blocks] the state at its end) until the two runs meet; gives the
// next chunk its state and the last `keep` samples. What is left to decode off the chain (without
// the leak, after the runs met) is [rest_from, rest_to) from rest_state.
struct DecodeStep final : StepChain<DecodeLink>::Step {
  DecodeStep(const CodecSetup& setup_, const ChunkInput& in_, std::size_t len_,
             std::uint8_t* samples_, CodecState* checks_, std::size_t keep_)
      : setup(setup_),
        in(in_),
        codes(in_.codes),
        len(len_),
        samples(samples_),
        checks(checks_),
        keep(keep_) {}

  DecodeLink run(const DecodeLink& start) override {
    got = start;
    CodecState s = start.state;
    if (!guessed) {
      if (lanes_fit(setup, in, len, true)) {
        s = decode_in_lanes(setup, in, len, &start.state, samples, checks);
      } else {
        decode_span(setup, s, codes, 0, len, samples);
      }
      return next_link(s, got, samples, len, keep);
    }
    // Block j of the guessed run began in state checks[j]; the runs are compared there before
    // the block is decoded again.
    const std::size_t blocks = (len + kCheckEvery - 1) / kCheckEvery;
    std::size_t j = 0;
    while (!decoder_met(setup, s, checks[j])) {
      // Never met: decoded whole from the true state.
      if (j == blocks) return next_link(s, got, samples, len, keep);
      const std::size_t at = j * kCheckEvery;
      decode_span(setup, s, codes, at, std::min(at + kCheckEvery, len), samples);
      ++j;
    }
    CodecState end = checks[blocks];
    const std::uint32_t offset = s.est - checks[j].est;
    end.est += offset;
    const std::size_t from = j * kCheckEvery;
    if (offset == 0 || from >= len) return next_link(end, got, samples, len, keep);
    // Without the leak the estimates differ by `offset` from here on. The samples the next
    // chunk may read are decoded here, from the true state at their block (the kept one moved
    // by the offset); the rest is left for off the chain.
    const std::size_t tail_block = std::max(j, (len - std::min(len, keep)) / kCheckEvery);
    const std::size_t tail_from = tail_block * kCheckEvery;
    if (tail_from < len) {
      CodecState t = checks[tail_block];
      t.est += offset;
      decode_span(setup, t, codes, tail_from, len, samples);
    }
    rest_from = from;
    rest_to = std::min(tail_from, len);
    rest_state = s;
    return next_link(end, got, samples, len, keep);
  }

  const CodecSetup& setup;
  const ChunkInput& in;
  const ChunkCodes& codes;
  std::size_t len;
  std::uint8_t* samples;
  CodecState* checks;
  std::size_t keep;
  bool guessed = false;
  DecodeLink got;
  std::size_t rest_from = 0;
  std::size_t rest_to = 0;
  CodecState rest_state{};
};

// Decodes a chunk: from a guess while its start state is not there yet, then its step on the
// chain, then what is left off it. False when the crew stopped.
bool decode_chunk(const CodecSetup& setup, StepChain<DecodeLink>& chain, std::uint64_t k,
                  DecodeStep& step) {
  if (!chain.ready(k) && lanes_fit(setup, step.in, step.len, false)) {
    decode_in_lanes(setup, step.in, step.len, nullptr, step.samples, step.checks);
    step.guessed = true;
  } else if (!chain.ready(k)) {
    CodecState guess = kGuess;
    // The codes before the chunk bring the guess near the true state, often onto it.
    if (step.in.warm_len > 0) {
      decode_span(setup, guess, step.in.all, 0, step.in.warm_len, step.samples);
    }
    const std::size_t blocks = (step.len + kCheckEvery - 1) / kCheckEvery;
    step.checks[0] = guess;
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t at = j * kCheckEvery;
      decode_span(setup, guess, step.codes, at, std::min(at + kCheckEvery, step.len), step.samples);
      step.checks[j + 1] = guess;
    }
    step.guessed = true;
  }
  if (!chain.arrive(k, step)) return false;
  if (step.rest_from < step.rest_to) {
    decode_span(setup, step.rest_state, step.codes, step.rest_from, step.rest_to, step.samples);
  }
  return true;
}

// What a decoding thread works in. `samples` has room for `keep` samples of the previous chunk
// before the chunk's own.
struct DecodeBuffers {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::unique_ptr<std::uint8_t[]> codes;
  std::unique_ptr<std::uint8_t[]> samples;
  std::unique_ptr<CodecState[]> checks;
  std::unique_ptr<std::uint8_t[]> lane_codes;
  std::unique_ptr<std::uint8_t[]> slots;
};

// The output slots of the rate converter handed on at once in order, and the pieces of the
// write queue.
constexpr std::size_t kSlotPiece = std::size_t{1} << 16;
constexpr std::size_t kWritePiece = std::size_t{1} << 18;

// The parallel form of decode_serial, on `threads` threads over chunks of `chunk` codes, with
// the rate converter `map` unless the rate stays. Chunk k makes the slots whose last source
// sample lies in it; the first of them may read samples of the chunks before, which come with
// the link. The samples or slots go to a regular file at their offsets, written by this thread
// from a queue while the crew works on, else (standard output, a FIFO, a device) in order.
// `started` false when no thread could be had: nothing has been read or written then.
Stream decode_parallel(InputFile& fp, std::uint32_t size, std::uint64_t n, const RateMap* map,
                       OutputFile& out, unsigned threads, std::uint64_t chunk, bool& started) {
  const CodecSetup setup = codec_setup();
  // Codes come in groups: eight in three bytes, or four in one.
  const std::uint64_t group = setup.comp == 1 ? 4 : 8;
  const std::uint64_t group_bytes = setup.comp == 1 ? 1 : 3;
  const std::uint64_t chunks = (n + chunk - 1) / chunk;
  const std::uint64_t warm_up = std::min(kWarmUp, chunk);
  const std::size_t max_groups =
      narrow_cast<std::size_t>((chunk + warm_up + group - 1) / group + 1);
  // The most source samples one slot reads: a run (up to srcsize / dstsize + 1) and the
  // look-ahead; one when growing.
  const std::size_t keep = map == nullptr     ? 0
                           : map->averaging() ? narrow_cast<std::size_t>(n / map->dstsize() + 3)
                                              : 3;
  const std::uint64_t dstsize = map == nullptr ? n : map->dstsize();
  const bool at_offsets = out.regular_file();
  std::vector<DecodeBuffers> buffers(threads);
  for (DecodeBuffers& b : buffers) {
    b.bytes.reset(new std::uint8_t[max_groups * group_bytes]);
    b.codes.reset(new std::uint8_t[ChunkCodes::kBuffer]);
    b.samples.reset(new std::uint8_t[keep + chunk]);
    b.checks.reset(new CodecState[(chunk + kCheckEvery - 1) / kCheckEvery + 1]);
    if (chunk % kLaneChunk == 0) b.lane_codes.reset(new std::uint8_t[kLanes * ChunkCodes::kBuffer]);
    if (map != nullptr && !at_offsets) b.slots.reset(new std::uint8_t[kSlotPiece]);
  }
  // The first slot whose last source sample lies at or past code c.
  auto first_slot = [&](std::uint64_t c) {
    if (map == nullptr) return c;
    if (c >= n) return dstsize;
    std::uint64_t lo = 0;
    std::uint64_t hi = dstsize;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (map->window_end(mid + 1) > c) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  const std::uint64_t base = out.position();
  Crew crew;
  StepChain<DecodeLink> links(crew, DecodeLink{codec_state(), {}});
  Chain<bool> turn(crew, true);
  std::unique_ptr<WriteQueue> queue;
  auto write_at = [](void* o, std::uint64_t at, const std::uint8_t* p, std::size_t k) {
    return static_cast<OutputFile*>(o)->write_at(at, p, k);
  };
  if (at_offsets) queue.reset(new WriteQueue(crew, threads + 2, kWritePiece, write_at, &out));
  const CrewGuard guard(crew);
  std::atomic<bool> short_source{false};
  auto work = [&](unsigned worker, std::uint64_t k) {
    DecodeBuffers& b = buffers[worker];
    const std::uint64_t c0 = k * chunk;
    const std::size_t len = narrow_cast<std::size_t>(std::min(n, c0 + chunk) - c0);
    const std::size_t warm_len = static_cast<std::size_t>(std::min(warm_up, c0));
    const std::uint64_t first_group = (c0 - warm_len) / group;
    const std::uint64_t b0 = first_group * group_bytes;
    const std::uint64_t b1 =
        std::min<std::uint64_t>(size, (c0 + len + group - 1) / group * group_bytes);
    const std::size_t bytes = narrow_cast<std::size_t>(b1 - b0);
    if (!fp.read_at(kZvdHeaderSize + b0, b.bytes.get(), bytes)) {
      short_source = true;
      return false;
    }
    const ChunkCodes codes(setup.comp, b.bytes.get(), bytes, c0 - first_group * group,
                           b.codes.get());
    const ChunkCodes all(setup.comp, b.bytes.get(), bytes, c0 - warm_len - first_group * group,
                         b.codes.get());
    const ChunkInput input{codes, all, warm_len, b.lane_codes.get()};
    std::uint8_t* samples = b.samples.get() + keep;
    DecodeStep step(setup, input, len, samples, b.checks.get(), keep);
    if (!decode_chunk(setup, links, k, step)) return false;
    // The slots this chunk makes, from its samples and the tail of those before.
    const std::uint64_t i0 = first_slot(c0);
    const std::uint64_t i1 = first_slot(c0 + len);
    const std::size_t before = step.got.tail.size();
    std::copy(step.got.tail.begin(), step.got.tail.end(), samples - before);
    if (queue) {
      // Pieces for the write queue: the samples themselves, or the slots.
      // Pieces end at the file's page boundaries, but for a chunk's last.
      const std::uint64_t from = map == nullptr ? c0 : i0;
      const std::uint64_t to = map == nullptr ? c0 + len : i1;
      for (std::uint64_t i = from; i < to;) {
        const std::uint64_t e = queue->piece_end(base + i, base + to) - base;
        std::uint8_t* buffer = queue->get();
        if (buffer == nullptr) return false;
        std::uint8_t* place = queue->place(buffer, base + i);
        if (map == nullptr) {
          std::copy(samples + (i - c0), samples + (e - c0), place);
        } else {
          map->render(i, e, samples - before, c0 - before, before + len, place);
        }
        if (!queue->put(buffer, base + i, narrow_cast<std::size_t>(e - i))) return false;
        i = e;
      }
      return true;
    }
    auto emit = [&] {
      if (map == nullptr) return out.write(samples, len);
      for (std::uint64_t i = i0; i < i1; i += kSlotPiece) {
        const std::uint64_t e = std::min<std::uint64_t>(i1, i + kSlotPiece);
        map->render(i, e, samples - before, c0 - before, before + len, b.slots.get());
        if (!out.write(b.slots.get(), narrow_cast<std::size_t>(e - i))) return false;
      }
      return true;
    };
    bool token = true;
    if (!turn.wait(k, token)) return false;
    const bool more = emit();
    turn.pass(k, token);
    return more;
  };
  started = crew.start(threads, chunks, work) > 0;
  if (!started) return Stream::kDone;
  const bool complete = crew.join();
  if (short_source) return Stream::kShortSource;
  if (!complete) return Stream::kWriteFailed;
  set_codec_state(links.last().state);
  if (at_offsets) return out.skip_to(base + dstsize) ? Stream::kDone : Stream::kWriteFailed;
  return Stream::kDone;
}

// Decodes in parallel where the codes make at least two chunks and more than one CPU (or the
// tests' setting) gives threads for them, else in this thread (and a second for the rate
// conversion, as decode_serial does).
Stream decode_stream(InputFile& fp, std::uint32_t size, std::uint64_t n, std::uint32_t freq,
                     std::uint32_t dstsize, OutputFile& out) {
  const std::uint64_t chunk = parallel_config.chunk != 0 ? parallel_config.chunk : kChunkCodes;
  const unsigned threads = crew_size((n + chunk - 1) / chunk);
  if (threads >= 2 && n >= 2 * chunk) {
    std::unique_ptr<RateMap> map;
    if (freq != kCodeRate) map.reset(new RateMap(dstsize, static_cast<std::uint32_t>(n)));
    bool started = false;
    const Stream result = decode_parallel(fp, size, n, map.get(), out, threads, chunk, started);
    if (started) return result;
  }
  return decode_serial(fp, size, n, freq, dstsize, out);
}

}  // namespace

std::uint64_t code_count(std::uint8_t comp, std::uint32_t size) {
  if (comp == 1) return std::uint64_t{4} * size;
  static constexpr std::uint64_t kLastGroup[3] = {0, 2, 5};
  return std::uint64_t{8} * (size / 3) + kLastGroup[size % 3];
}

bool count_fits(std::uint64_t n, std::uint32_t freq) {
  return n <= (freq == kCodeRate ? kMaxWavSamples : kMaxDecodedSamples);
}

bool output_count(std::uint64_t n, std::uint32_t freq, std::uint32_t& dstsize) {
  // n is tested first so that the product below stays inside 64 bits.
  bool usable = freq != 0 && count_fits(n, freq);
  std::uint64_t count = 0;
  if (usable) {
    count = freq == kCodeRate ? n : n * freq / kCodeRate;
    usable = count <= kMaxWavSamples && (count > 0 || n == 0);
  }
  if (!usable) {
    console::print(kRateNotUsable, freq, narrow_cast<unsigned long long>(n));
    return false;
  }
  dstsize = static_cast<std::uint32_t>(count);
  return true;
}

int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out) {
  std::uint8_t header[kZvdHeaderSize];
  std::uint64_t length = 0;
  const int status = read_source_header(fp, header, sizeof header, kZvdTooShort, length);
  if (status != kStatusOk) return status;
  zvd = get_zvd_header(header);
  const auto size = static_cast<std::uint32_t>(length - kZvdHeaderSize);
  if (!comp_supported(zvd.comp)) {
    fp.close();
    console::print(kCompNotSupported, zvd.comp);
    return kStatusRefused;
  }

  start_codec(static_cast<std::uint8_t>(zvd.comp));
  // Everything that can refuse the count or the rate is known from the size, so nothing is
  // created for it and no code is read.
  const std::uint64_t n = code_count(CompBit, size);
  if (!count_fits(n, freq)) {
    fp.close();
    console::print(kTooManyCodes, static_cast<unsigned long long>(n));
    return kStatusRefused;
  }
  const bool to_stdout = name_destination(fn, kWavExt);
  std::uint32_t dstsize = 0;
  if (!output_count(n, freq, dstsize)) {
    fp.close();
    return kStatusUsage;
  }

  if (!open_destination(fn, to_stdout, fp, out)) return kStatusCantCreate;
  wav.sample_fq = freq;
  wav.byte_p_sec = freq;
  // The output count is known before a sample is written, so the header goes out with its
  // final lengths: a pipe, which cannot seek back, gets them right too.
  WAV_HD hd = wav;
  hd.main_length = dstsize + 36;
  hd.data_length = dstsize;
  std::uint8_t wav_header[kWavHeaderSize];
  put_wav_header(hd, wav_header);
  out.write(wav_header, sizeof wav_header);
  out.reserve(kWavHeaderSize + std::uint64_t{dstsize});
  if (freq != kCodeRate && n > 0) {
    console::print(kResamplingFrom9600, wav.sample_fq, static_cast<std::uint32_t>(n), dstsize);
  }

  Stream result = Stream::kDone;
  try {
    result = decode_stream(fp, size, n, freq, dstsize, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(fp, out);
  }
  if (result == Stream::kShortSource) return source_ended(fp, out);
  fp.close();
  // In a file the lengths are filled in again from where the samples ended: main_length
  // first, then data_length.
  if (out.seekable()) {
    const std::uint64_t end = out.position();
    out.patch_u32le(4, static_cast<std::uint32_t>(end - 8));
    out.patch_u32le(40, static_cast<std::uint32_t>(end - kWavHeaderSize));
  }
  return finish_output(out, fn);
}

}  // namespace voxmill
