// A chunk of codes decoded from a guess and held to its true start state, in one run or in
// eight lanes side by side.
#include "chunk_decoder.hpp"

#include <algorithm>

#include "lanes.hpp"
#include "narrow_cast.hpp"
#include "unpack.hpp"

namespace voxmill {

namespace {

// The state a run from a guess begins in: the codec's own start.
constexpr CodecState kGuess = start_state();

// A chunk's first whole number of kLaneChunk codes are decoded as kLanes stretches side by side
// where the processor can (decode_lanes) and the leak makes runs from different states meet;
// the rest of the chunk follows in the single run.
constexpr std::size_t kLaneChunk = kLanes * kCheckEvery;
// The codes before its stretch that each lane decodes first, from the guess: on speech enough
// for the lane to begin its stretch on the state the lane before it ends in.
constexpr std::size_t kLaneWarmUp = 8 * kCheckEvery;

// Whether a run from the true state and one from a guess give the same samples from here on.
bool decoder_met(const CodecSetup& setup, const CodecState& a, const CodecState& b) {
  return a.delta == b.delta && (a.est == b.est || !setup.leak);
}

// Decodes codes [from, to) of the chunk into `samples` from state `s`, a block at a time.
void decode_span(const CodecSetup& setup, CodecState& s, const ChunkCodes& codes, std::size_t from,
                 std::size_t to, std::uint8_t* samples) {
  for (std::size_t at = from; at < to; at += kCheckEvery) {
    const std::size_t n = std::min(kCheckEvery, to - at);
    decode_run(setup, s, codes.cut(at, n), n, samples + at);
  }
}

}  // namespace

ChunkCodes::ChunkCodes(std::uint8_t comp, const std::uint8_t* bytes, std::size_t size,
                       std::uint64_t skip, std::uint8_t* buffer)
    : comp_(comp),
      group_(comp == 1 ? 4 : 8),
      group_bytes_(comp == 1 ? 1 : 3),
      bytes_(bytes),
      size_(size),
      skip_(skip),
      buffer_(buffer) {}

const std::uint8_t* ChunkCodes::cut(std::size_t at, std::size_t n, std::uint8_t* into) const {
  const std::uint64_t first = skip_ + at;
  const std::uint64_t g0 = first / group_;
  const std::uint64_t b0 = g0 * group_bytes_;
  const std::uint64_t b1 =
      std::min<std::uint64_t>(size_, (first + n + group_ - 1) / group_ * group_bytes_);
  cut_codes(comp_, bytes_ + b0, narrow_cast<std::size_t>(b1 - b0), into);
  return into + (first - g0 * group_);
}

ChunkDecoder::ChunkDecoder(const CodecSetup& setup, std::uint64_t chunk)
    : setup_(setup),
      buffer_(new std::uint8_t[ChunkCodes::kBuffer]),
      checks_(new CodecState[(chunk + kCheckEvery - 1) / kCheckEvery + 1]),
      lane_codes_(chunk >= kLaneChunk ? new std::uint8_t[kLanes * ChunkCodes::kBuffer] : nullptr) {}

void ChunkDecoder::start(const std::uint8_t* bytes, std::size_t size, std::uint64_t skip,
                         std::size_t warm_len, std::size_t len, std::uint8_t* samples) {
  codes_ = ChunkCodes(setup_.comp, bytes, size, skip + warm_len, buffer_.get());
  all_ = ChunkCodes(setup_.comp, bytes, size, skip, buffer_.get());
  warm_len_ = warm_len;
  len_ = len;
  samples_ = samples;
  rest_from_ = rest_to_ = 0;
}

// The codes of the chunk decoded in lanes, a whole number of kLaneChunk from its start (the rest
// follows in the single run), or 0: from a known start state (`known`), or from a guess, for
// which lane 0 needs the warm-up codes before the chunk.
std::size_t ChunkDecoder::lane_part(bool known) const {
  if (!setup_.leak || !lane_codes_ || !lanes_available()) return 0;
  const std::size_t part = len_ / kLaneChunk * kLaneChunk;
  if (part == 0) return 0;
  // Lane 1's warm-up begins kLaneWarmUp codes before its stretch.
  if (part / kLanes + warm_len_ < kLaneWarmUp) return 0;
  return known || warm_len_ >= kLaneWarmUp ? part : 0;
}

// Decodes the first `part` codes of the chunk (lane_part) as kLanes stretches side by side: lane l
// takes the l-th stretch, after decoding the kLaneWarmUp codes before it from the guess, so that it
// begins its stretch near the state the lane before ends in, mostly on it. Lane 0 begins from
// `*first` where that is known, else from its warm-up (the chunk's guess). Then each stretch is
// held to the one before: from the state the lane before ended in, its blocks are decoded again one
// at a time until the runs meet (at once, mostly), so that the samples, and the kept states
// (checks_[j] where block j begins, checks_[blocks] at the end), are those of one run through
// the chunk from lane 0's start. Returns the state after code `part`.
CodecState ChunkDecoder::decode_in_lanes(const CodecState* first, std::size_t part) {
  const std::size_t span = part / kLanes;
  const std::size_t span_blocks = span / kCheckEvery;
  CodecState* checks = checks_.get();
  CodecState s[kLanes];
  const std::uint8_t* at[kLanes];
  std::uint8_t* out[kLanes];
  for (CodecState& state : s) state = kGuess;
  auto buffer = [&](std::size_t l) { return lane_codes_.get() + l * ChunkCodes::kBuffer; };
  for (std::size_t r = 0; r < kLaneWarmUp; r += kCheckEvery) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Lane 0 from a known state decodes its own first codes meanwhile, to no purpose.
      at[l] = l == 0 && first != nullptr
                  ? codes_.cut(r, kCheckEvery, buffer(l))
                  : all_.cut(warm_len_ + l * span - kLaneWarmUp + r, kCheckEvery, buffer(l));
    }
    decode_lanes(setup_, s, at, kCheckEvery, nullptr);
  }
  if (first != nullptr) s[0] = *first;
  for (std::size_t b = 0; b < span_blocks; ++b) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t from = l * span + b * kCheckEvery;
      checks[l * span_blocks + b] = s[l];
      at[l] = codes_.cut(from, kCheckEvery, buffer(l));
      out[l] = samples_ + from;
    }
    decode_lanes(setup_, s, at, kCheckEvery, out);
  }
  CodecState end = s[0];
  for (std::size_t l = 1; l < kLanes; ++l) {
    CodecState* lane = checks + l * span_blocks;
    CodecState t = end;
    const std::size_t j = meet(
        t, lane, span_blocks,
        [&](const CodecState& a, const CodecState& b) { return decoder_met(setup_, a, b); },
        [&](std::size_t i, CodecState& u) {
          lane[i] = u;
          const std::size_t from = (l * span_blocks + i) * kCheckEvery;
          decode_span(setup_, u, codes_, from, from + kCheckEvery, samples_);
        });
    // Never met: the stretch decoded again whole.
    end = j < span_blocks ? s[l] : t;
  }
  checks[part / kCheckEvery] = end;
  return end;
}

void ChunkDecoder::guess() {
  const std::size_t part = lane_part(false);
  CodecState guess = kGuess;
  if (part > 0) {
    guess = decode_in_lanes(nullptr, part);
  } else if (warm_len_ > 0) {
    // The codes before the chunk bring the guess near the true state, often onto it.
    decode_span(setup_, guess, all_, 0, warm_len_, samples_);
  }
  guess_blocks(guess, checks_.get(), part / kCheckEvery, (len_ + kCheckEvery - 1) / kCheckEvery,
               [&](std::size_t j, CodecState& s) {
                 const std::size_t at = j * kCheckEvery;
                 decode_span(setup_, s, codes_, at, std::min(at + kCheckEvery, len_), samples_);
               });
}

CodecState ChunkDecoder::step(const CodecState& start, bool guessed, std::size_t keep) {
  if (guessed) return step_from_guess(start, keep);
  const std::size_t part = lane_part(true);
  CodecState s = part > 0 ? decode_in_lanes(&start, part) : start;
  decode_span(setup_, s, codes_, part, len_, samples_);
  return s;
}

// Block j of the guessed run began in state checks_[j]; the runs are compared there before the
// block is decoded again.
CodecState ChunkDecoder::step_from_guess(const CodecState& start, std::size_t keep) {
  const CodecState* checks = checks_.get();
  const std::size_t blocks = (len_ + kCheckEvery - 1) / kCheckEvery;
  CodecState s = start;
  const std::size_t j = meet(
      s, checks, blocks,
      [&](const CodecState& a, const CodecState& b) { return decoder_met(setup_, a, b); },
      [&](std::size_t i, CodecState& u) {
        const std::size_t at = i * kCheckEvery;
        decode_span(setup_, u, codes_, at, std::min(at + kCheckEvery, len_), samples_);
      });
  // Never met: decoded whole from the true state.
  if (j == blocks) return s;
  CodecState end = checks[blocks];
  const std::uint32_t offset = s.est - checks[j].est;
  end.est += offset;
  const std::size_t from = j * kCheckEvery;
  if (offset == 0) return end;
  // Without the leak the estimates differ by `offset` from here on. The samples the next
  // chunk may read are decoded here, from the true state at their block (the kept one moved
  // by the offset); the rest is left for off the chain.
  const std::size_t tail_block = std::max(j, (len_ - std::min(len_, keep)) / kCheckEvery);
  const std::size_t tail_from = tail_block * kCheckEvery;
  if (tail_from < len_) {
    CodecState t = checks[tail_block];
    t.est += offset;
    decode_span(setup_, t, codes_, tail_from, len_, samples_);
  }
  rest_from_ = from;
  rest_to_ = std::min(tail_from, len_);
  rest_state_ = s;
  return end;
}

void ChunkDecoder::settle() {
  if (rest_from_ < rest_to_)
    decode_span(setup_, rest_state_, codes_, rest_from_, rest_to_, samples_);
}

}  // namespace voxmill
