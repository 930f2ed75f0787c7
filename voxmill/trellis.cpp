// The beam search over the codes of a stretch: for each sample every path's children are
// costed, the best `beam` of them kept, and at the end the best path traced back through the
// back-pointers. The arithmetic is the codec's own step (codec.hpp) and integer costs, so the
// choices are the same on every processor and thread.
#include "trellis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "narrow_cast.hpp"

namespace voxmill {

namespace {

// The squared distance from target `t` of what the design's decoder plays for estimate `est`:
// its 8-bit output, the estimate limited and cut to a multiple of 64, taken at the middle of
// its step (+32) as the target is, in the target's units. Measuring the estimate itself instead
// would gain 0.7 to 1 dB less on that output.
inline std::uint64_t error_of(std::uint32_t est, std::int32_t t) {
  const std::int64_t e =
      std::int64_t{(limited_estimate(est) & ~63) + 32} * (1 << kTargetFraction) - t;
  return static_cast<std::uint64_t>(e * e);
}

// A path's child, packed so that candidates compare as one integer: the accumulated cost above
// the key of the path and code it came from (path << 3 | code) in the low kKeyBits bits. Costs
// are held relative to the best path, and a cost that would pass kCostLimit is held there: such
// a path lies a whole stretch of full-scale errors behind and is never kept over a real one.
constexpr int kKeyBits = 11;
constexpr std::uint64_t kCostLimit = std::uint64_t{1} << (63 - kKeyBits);
inline std::uint64_t candidate(std::uint64_t cost, std::uint32_t key) {
  return std::min(cost, kCostLimit) << kKeyBits | key;
}

}  // namespace

std::int32_t target_of(float v) {
  return static_cast<std::int32_t>(
      std::lrint((static_cast<double>(v) / 4 + 32) * (1 << kTargetFraction)));
}

struct Trellis::Impl {
  CodecSetup setup;
  unsigned beam;
  std::size_t room;  // samples the back-pointers hold
  // The beam before and after a sample: estimate, step, accumulated cost, and the state the
  // path was in after the stretch's last code proper (its mark, for the end state).
  std::vector<std::uint32_t> est, delta, mark_est, mark_delta;
  std::vector<std::uint64_t> cost_of;
  std::vector<std::uint32_t> nest, ndelta, nmark_est, nmark_delta;
  std::vector<std::uint64_t> ncost;
  std::vector<std::uint64_t> cand;
  std::vector<std::uint64_t> costs;  // every child's, kCodes a path
  // For each sample and kept path, the key of the candidate it was.
  std::vector<std::uint16_t> back;

  // One sample's step of the search, in three parts: cost every child of the `n` paths against
  // target `t` (returns the bound no kept child exceeds), keep the best children as
  // candidates (returns how many), and make them the beam, marking their states when the
  // sample is the stretch's last code proper. Then, after the last sample, trace the best
  // path back through `back` (returns its slot).
  template <int CB, bool Leak>
  std::uint64_t cost(std::size_t n, std::int32_t t);
  template <int CB>
  std::size_t keep(std::size_t n, std::uint64_t bound);
  template <int CB, bool Leak>
  void advance(std::size_t c, std::size_t i, bool mark);
  std::size_t trace_back(std::size_t n, std::size_t total, std::size_t len,
                         std::uint8_t* codes) const;

  template <int CB, bool Leak>
  CodecState run(const CodecState& start, const std::int32_t* target, std::size_t len,
                 std::size_t context, std::uint8_t* codes);
};

Trellis::Trellis(const CodecSetup& setup, unsigned beam, std::size_t max_len, std::size_t context)
    : impl_(new Impl) {
  Impl& m = *impl_;
  m.setup = setup;
  m.beam = std::clamp(beam, 1u, 256u);  // the key holds the path in 8 bits
  m.room = max_len + context;
  for (auto* v : {&m.est, &m.delta, &m.mark_est, &m.mark_delta, &m.nest, &m.ndelta, &m.nmark_est,
                  &m.nmark_delta}) {
    v->resize(m.beam);
  }
  m.cost_of.resize(m.beam);
  m.ncost.resize(m.beam);
  m.cand.resize(std::size_t{m.beam} * 8);
  m.costs.resize(std::size_t{m.beam} * 8);
  m.back.resize(m.room * m.beam);
}

Trellis::~Trellis() = default;

template <int CB, bool Leak>
std::uint64_t Trellis::Impl::cost(std::size_t n, std::int32_t t) {
  constexpr std::uint32_t kLevels = CB * 2;  // also the sign bit
  constexpr std::uint32_t kCodes = kLevels * 2;
  // Every child's cost, the children of a path in the order of their codes. The best child of
  // each path bounds the cost of the beam's worst kept child: those n children alone fill the
  // beam, so no child that costs more than the dearest of them is kept.
  std::uint64_t* all = costs.data();
  std::uint64_t bound = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t e = Leak ? leak_step(est[p]) : est[p];
    const std::uint32_t d = delta[p];
    std::uint64_t least = UINT64_MAX;
    for (std::uint32_t m = 0; m < kLevels; ++m) {
      const std::uint64_t up = cost_of[p] + error_of(estimate_step(e, d, m, 0), t);
      const std::uint64_t down = cost_of[p] + error_of(estimate_step(e, d, m, ~0u), t);
      all[p * kCodes + m] = up;
      all[p * kCodes + kLevels + m] = down;
      least = std::min(least, std::min(up, down));
    }
    bound = std::max(bound, least);
  }
  return n < beam ? UINT64_MAX : bound;
}

template <int CB>
std::size_t Trellis::Impl::keep(std::size_t n, std::uint64_t bound) {
  constexpr std::uint32_t kCodes = CB * 4;
  const std::uint64_t* all = costs.data();
  std::size_t c = 0;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::uint32_t code = 0; code < kCodes; ++code) {
      const std::uint64_t v = all[p * kCodes + code];
      // Written whether kept or not, and kept by the count alone: which children pass the
      // bound follows no pattern a branch predictor could learn.
      cand[c] = candidate(v, narrow_cast<std::uint32_t>(p) << 3 | code);
      c += v <= bound ? 1 : 0;
    }
  }
  if (c > beam) {
    std::uint64_t* first = cand.data();
    std::nth_element(first, first + beam, first + c);
    c = beam;
  }
  return c;
}

template <int CB, bool Leak>
void Trellis::Impl::advance(std::size_t c, std::size_t i, bool mark) {
  constexpr std::uint32_t kLevels = CB * 2;
  // The kept children become the beam, their costs taken relative to the best so that they
  // stay small however long the stretch.
  std::uint64_t least = UINT64_MAX;
  for (std::size_t j = 0; j < c; ++j) least = std::min(least, cand[j] >> kKeyBits);
  std::uint16_t* row = back.data() + i * beam;
  for (std::size_t j = 0; j < c; ++j) {
    const auto key = static_cast<std::uint32_t>(cand[j] & ((1u << kKeyBits) - 1));
    const std::size_t p = key >> 3;
    const std::uint32_t code = key & 7u;
    const std::uint32_t m = code & (kLevels - 1);
    const std::uint32_t down = (code & kLevels) != 0 ? ~0u : 0u;
    const std::uint32_t e = Leak ? leak_step(est[p]) : est[p];
    const std::uint32_t d = delta[p];
    nest[j] = estimate_step(e, d, m, down);
    ndelta[j] = delta_step(d, setup.mult[m]);
    ncost[j] = (cand[j] >> kKeyBits) - least;
    nmark_est[j] = mark ? nest[j] : mark_est[p];
    nmark_delta[j] = mark ? ndelta[j] : mark_delta[p];
    row[j] = static_cast<std::uint16_t>(key);
  }
  est.swap(nest);
  delta.swap(ndelta);
  cost_of.swap(ncost);
  mark_est.swap(nmark_est);
  mark_delta.swap(nmark_delta);
}

std::size_t Trellis::Impl::trace_back(std::size_t n, std::size_t total, std::size_t len,
                                      std::uint8_t* codes) const {
  std::size_t best = 0;
  for (std::size_t j = 1; j < n; ++j) {
    if (cost_of[j] < cost_of[best]) best = j;
  }
  if (codes != nullptr) {
    std::size_t slot = best;
    for (std::size_t i = total; i-- > 0;) {
      const std::uint16_t key = back[i * beam + slot];
      if (i < len) codes[i] = static_cast<std::uint8_t>(key & 7u);
      slot = key >> 3;
    }
  }
  return best;
}

template <int CB, bool Leak>
CodecState Trellis::Impl::run(const CodecState& start, const std::int32_t* target, std::size_t len,
                              std::size_t context, std::uint8_t* codes) {
  const std::size_t total = len + context;
  std::size_t n = 1;
  est[0] = start.est;
  delta[0] = start.delta;
  cost_of[0] = 0;
  mark_est[0] = start.est;
  mark_delta[0] = start.delta;
  for (std::size_t i = 0; i < total; ++i) {
    const std::uint64_t bound = cost<CB, Leak>(n, target[i]);
    n = keep<CB>(n, bound);
    advance<CB, Leak>(n, i, i + 1 == len);
  }
  const std::size_t best = trace_back(n, total, len, codes);
  CodecState end = start;
  end.est = mark_est[best];
  end.delta = mark_delta[best];
  return end;
}

CodecState Trellis::search(const CodecState& start, const std::int32_t* target, std::size_t len,
                           std::size_t context, std::uint8_t* codes) {
  Impl& m = *impl_;
  if (m.setup.comp == 1) {
    return m.setup.leak ? m.run<1, true>(start, target, len, context, codes)
                        : m.run<1, false>(start, target, len, context, codes);
  }
  return m.setup.leak ? m.run<2, true>(start, target, len, context, codes)
                      : m.run<2, false>(start, target, len, context, codes);
}

}  // namespace voxmill
