// The beam search over the codes of a stretch: for each sample every path's children are
// costed, the best `beam` of them kept, and at the end the best path traced back through the
// back-pointers. The arithmetic is the codec's own step (codec.hpp) and integer costs, so the
// choices are the same on every processor and thread.
#include "trellis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "narrow_cast.hpp"

namespace voxmill {

namespace {

// The noise is shaped under the speech: the search minimises the error of the design decoder's
// output weighted by W(z) = A(z / g1) / A(z / g2), A(z) = 1 + a1 z^-1 + ... + a10 z^-10 the
// short-term prediction filter of the target, so that the error follows the speech's spectral
// envelope (more under the formants, where the speech masks it, less between them and in the
// upper band, where speech is weak). A is analysed every kSegment samples (20 ms) over kWindow
// samples (30 ms) centred on its segment, lag-windowed; the arithmetic is integer throughout
// (64-bit), so every processor and every build computes the same coefficients.
constexpr std::size_t kOrder = 10;
constexpr std::size_t kSegment = 192;
constexpr std::size_t kWindow = 288;
// g1 and g2 in 15 fraction bits (0.94 and 0.75): the weighting's zeros and poles.
constexpr std::int64_t kGamma1 = 30802;
constexpr std::int64_t kGamma2 = 24576;
// A Gaussian lag window of 60 Hz at 9600 Hz (15 fraction bits), which widens the envelope's
// peaks so that a strong harmonic does not become a sharp resonance of the weighting.
constexpr std::int64_t kLagWindow[kOrder] = {32743, 32667, 32541, 32366, 32142,
                                             31871, 31553, 31190, 30784, 30336};
// The weighting's coefficients carry 12 fraction bits; the prediction filter's 27.
constexpr int kCoefBits = 12;
constexpr int kLpcBits = 27;
// The target of digital silence (the middle of the decoder's step at 128).
constexpr std::int32_t kSilence = 32 << kTargetFraction;
// A weighted error is held to this magnitude (far above any real one), so that its square and
// the filter's sums stay in range whatever the coefficients.
constexpr std::int32_t kErrorLimit = 1 << 24;
// The estimate's own squared distance from the target joins the cost at 2^-kOwnShift of its
// weight: it breaks the ties of codes whose 8-bit output is the same (and of silence, where all
// children of a path tie) by the sound itself, and keeps the estimate, which the 16-bit decoder
// plays, at the target instead of drifting inside the 8-bit step.
constexpr int kOwnShift = 3;

// A path's last errors and weighted errors, newest first.
constexpr std::size_t kHistory = 2 * kOrder;

struct Weighting {
  std::int32_t num[kOrder];  // a_k g1^k
  std::int32_t den[kOrder];  // a_k g2^k
};

// The prediction filter of `n` targets (n >= 1) by the autocorrelation method, with a
// parabolic window, the lag window and a floor 30 dB under the signal: a[k] with kLpcBits
// fraction bits; all zero for silence. The recursion stops early, keeping the order reached,
// where the arithmetic would leave its range (a reflection coefficient of magnitude 1 or a
// coefficient of 16 or more, which a windowed analysis does not give in practice).
void analyse(const std::int32_t* t, std::size_t n, std::int64_t a[kOrder]) {
  for (std::size_t k = 0; k < kOrder; ++k) a[k] = 0;
  std::int64_t x[kWindow];
  const auto len = static_cast<std::int64_t>(n);
  const std::int64_t span = (len + 1) * (len + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t c = 2 * static_cast<std::int64_t>(i) - (len - 1);
    x[i] = (t[i] - kSilence) * (span - c * c) / span;
  }
  std::int64_t r[kOrder + 1];
  for (std::size_t k = 0; k <= kOrder; ++k) {
    std::int64_t sum = 0;
    for (std::size_t i = k; i < n; ++i) sum += x[i] * x[i - k];
    r[k] = sum;
  }
  if (r[0] <= 0) return;
  r[0] += r[0] >> 10;
  for (std::size_t k = 1; k <= kOrder; ++k) r[k] = r[k] * kLagWindow[k - 1] / 32768;
  // r[0] brought to 2^29..2^30; no |r[k]| exceeds it.
  while (r[0] >= (std::int64_t{1} << 30)) {
    for (auto& v : r) v /= 2;
  }
  while (r[0] < (std::int64_t{1} << 29)) {
    for (auto& v : r) v *= 2;
  }
  constexpr std::int64_t kOne = std::int64_t{1} << kLpcBits;
  constexpr std::int64_t kCoefLimit = std::int64_t{16} << kLpcBits;
  std::int64_t err = r[0];
  std::int64_t cur[kOrder + 1] = {};
  for (std::size_t i = 1; i <= kOrder; ++i) {
    std::int64_t acc = r[i];
    for (std::size_t j = 1; j < i; ++j) acc += cur[j] * r[i - j] / kOne;
    if (acc >= err || -acc >= err) break;
    const std::int64_t k = -(acc * kOne) / err;
    std::int64_t next[kOrder + 1] = {};
    bool fits = true;
    for (std::size_t j = 1; j < i; ++j) {
      next[j] = cur[j] + k * cur[i - j] / kOne;
      fits = fits && next[j] < kCoefLimit && -next[j] < kCoefLimit;
    }
    next[i] = k;
    const std::int64_t rest = err * (kOne - k * k / kOne) / kOne;
    if (!fits || rest <= 0) break;
    for (std::size_t j = 1; j <= i; ++j) cur[j] = next[j];
    err = rest;
  }
  for (std::size_t k = 0; k < kOrder; ++k) a[k] = cur[k + 1];
}

// The weighting for the segment of targets [from, from + kSegment) of `t` (of `n`): the
// analysis window centred on it, moved inside the targets where it would pass an end.
Weighting weighting_of(const std::int32_t* t, std::size_t n, std::size_t from) {
  const std::size_t len = std::min(kWindow, n);
  const std::size_t centre = from + kSegment / 2;
  std::size_t first = centre > kWindow / 2 ? centre - kWindow / 2 : 0;
  first = std::min(first, n - len);
  std::int64_t a[kOrder];
  analyse(t + first, len, a);
  Weighting w{};
  std::int64_t g1 = 32768;
  std::int64_t g2 = 32768;
  for (std::size_t k = 0; k < kOrder; ++k) {
    g1 = (g1 * kGamma1 + 16384) / 32768;
    g2 = (g2 * kGamma2 + 16384) / 32768;
    constexpr int kDown = kLpcBits + 15 - kCoefBits;
    w.num[k] = static_cast<std::int32_t>(a[k] * g1 / (std::int64_t{1} << kDown));
    w.den[k] = static_cast<std::int32_t>(a[k] * g2 / (std::int64_t{1} << kDown));
  }
  return w;
}

// What the design's decoder plays for estimate `est`, in the target's units: its 8-bit output,
// the estimate limited and cut to a multiple of 64, taken at the middle of its step (+32) as
// the target is. Measuring the estimate itself instead would gain 0.7 to 1 dB less on that
// output.
inline std::int64_t played(std::int32_t limited) {
  return std::int64_t{(limited & ~63) + 32} * (1 << kTargetFraction);
}

// A path's child, packed so that candidates compare as one integer: the accumulated cost above
// the key of the path and code it came from (path << 3 | code) in the low kKeyBits bits. The
// paths are held in the order their candidates were made, which follows from the sound alone,
// so the key breaks the ties that remain by a fixed rule. Costs are held relative to the best
// path, and a cost that would pass kCostLimit is held there: such a path lies a whole stretch
// of full-scale errors behind and is never kept over a real one.
constexpr int kKeyBits = 11;
constexpr std::uint64_t kCostLimit = std::uint64_t{1} << (63 - kKeyBits);
inline std::uint64_t candidate(std::uint64_t cost, std::uint32_t key) {
  return std::min(cost, kCostLimit) << kKeyBits | key;
}
// The cost of the children of a path that repeats another (never kept).
constexpr std::uint64_t kRepeat = UINT64_MAX;

}  // namespace

std::int32_t target_of(float v) {
  return static_cast<std::int32_t>(
      std::lrint((static_cast<double>(v) / 4 + 32) * (1 << kTargetFraction)));
}

struct Trellis::Impl {
  CodecSetup setup;
  unsigned beam;
  std::size_t room;  // samples the back-pointers hold
  // The beam before and after a sample: estimate, step, accumulated cost, the state the path
  // was in after the stretch's last code proper (its mark, for the end state), and its last
  // kOrder errors and weighted errors (kHistory a path).
  std::vector<std::uint32_t> est, delta, mark_est, mark_delta;
  std::vector<std::uint64_t> cost_of;
  std::vector<std::int32_t> history;
  std::vector<std::uint32_t> nest, ndelta, nmark_est, nmark_delta;
  std::vector<std::uint64_t> ncost;
  std::vector<std::int32_t> nhistory;
  std::vector<std::uint64_t> cand;
  std::vector<std::uint64_t> costs;       // every child's, kCodes a path
  std::vector<std::int64_t> path_memory;  // each path's weighting memory at this sample
  // The weighting of each segment of the stretch.
  std::vector<Weighting> weights;
  // For each sample and kept path, the key of the candidate it was.
  std::vector<std::uint16_t> back;
  // Finds the paths that repeat another (the same state, cost and last errors): a table of the
  // paths seen at this sample, cleared by its stamp.
  static constexpr std::size_t kSlots = 1024;
  std::vector<std::uint32_t> seen_stamp;
  std::vector<std::uint16_t> seen_path;
  std::uint32_t stamp = 0;

  bool repeats(std::size_t p);

  // One sample's step of the search, in three parts: cost every child of the `n` paths against
  // target `t` under weighting `w` (returns the bound no kept child exceeds), keep the best
  // children as candidates in the order they were made (returns how many), and make them the
  // beam, marking their states when the sample is the stretch's last code proper. Then, after
  // the last sample, trace the best path back through `back` (returns its slot).
  template <int CB, bool Leak>
  std::uint64_t cost(std::size_t n, std::int32_t t, const Weighting& w);
  template <int CB>
  std::size_t keep(std::size_t n, std::uint64_t bound);
  template <int CB, bool Leak>
  void advance(std::size_t c, std::size_t i, std::int32_t target, bool mark);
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
  m.history.resize(std::size_t{m.beam} * kHistory);
  m.nhistory.resize(std::size_t{m.beam} * kHistory);
  m.cand.resize(std::size_t{m.beam} * 8);
  m.costs.resize(std::size_t{m.beam} * 8);
  m.path_memory.resize(m.beam);
  m.weights.resize(m.room / kSegment + 1);
  m.back.resize(m.room * m.beam);
  m.seen_stamp.resize(Impl::kSlots);
  m.seen_path.resize(Impl::kSlots);
}

Trellis::~Trellis() = default;

bool Trellis::Impl::repeats(std::size_t p) {
  std::uint32_t h = est[p] * 0x9E3779B1u ^ delta[p] * 0x85EBCA6Bu ^
                    static_cast<std::uint32_t>(cost_of[p]) * 0xC2B2AE35u;
  for (;; h = h + 0x9E3779B9u) {
    const std::size_t slot = (h >> 22) & (kSlots - 1);
    if (seen_stamp[slot] != stamp) {
      seen_stamp[slot] = stamp;
      seen_path[slot] = static_cast<std::uint16_t>(p);
      return false;
    }
    const std::size_t q = seen_path[slot];
    if (est[q] == est[p] && delta[q] == delta[p] && cost_of[q] == cost_of[p] &&
        std::equal(&history[q * kHistory], &history[q * kHistory] + kHistory,
                   &history[p * kHistory])) {
      return true;
    }
  }
}

template <int CB, bool Leak>
std::uint64_t Trellis::Impl::cost(std::size_t n, std::int32_t t, const Weighting& w) {
  constexpr std::uint32_t kLevels = CB * 2;  // also the sign bit
  constexpr std::uint32_t kCodes = kLevels * 2;
  // Every child's cost, the children of a path in the order of their codes. The best child of
  // each path bounds the cost of the beam's worst kept child: those n children alone fill the
  // beam, so no child that costs more than the dearest of them is kept. A path that repeats
  // another has the same children: they are left out, so that the beam holds different ones.
  std::uint64_t* all = costs.data();
  std::uint64_t bound = 0;
  std::size_t live = 0;
  ++stamp;
  for (std::size_t p = 0; p < n; ++p) {
    if (n > 1 && repeats(p)) {
      for (std::uint32_t code = 0; code < kCodes; ++code) all[p * kCodes + code] = kRepeat;
      continue;
    }
    ++live;
    // The weighting's memory: the same for every child of the path.
    std::int64_t memory = 0;
    const std::int32_t* h = &history[p * kHistory];
    for (std::size_t k = 0; k < kOrder; ++k) {
      memory += std::int64_t{w.num[k]} * h[k] - std::int64_t{w.den[k]} * h[kOrder + k];
    }
    memory = std::clamp<std::int64_t>(memory / (std::int64_t{1} << kCoefBits), -kErrorLimit,
                                      kErrorLimit);
    path_memory[p] = memory;
    // The child's weighted error is played - t + memory.
    const std::int64_t shift = memory - t;
    const std::uint32_t e = Leak ? leak_step(est[p]) : est[p];
    const std::uint32_t d = delta[p];
    const std::uint64_t base = cost_of[p];
    std::uint64_t least = UINT64_MAX;
    for (std::uint32_t code = 0; code < kCodes; ++code) {
      const std::uint32_t m = code & (kLevels - 1);
      const std::uint32_t down = code >= kLevels ? ~0u : 0u;
      const std::int32_t next = limited_estimate(estimate_step(e, d, m, down));
      const std::int64_t shaped = played(next) + shift;
      const std::int64_t own = next * (1 << kTargetFraction) - t;
      const std::uint64_t v = base + static_cast<std::uint64_t>(shaped * shaped) +
                              (static_cast<std::uint64_t>(own * own) >> kOwnShift);
      all[p * kCodes + code] = v;
      least = std::min(least, v);
    }
    bound = std::max(bound, least);
  }
  return live < beam ? kRepeat - 1 : bound;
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
    // The best `beam`, then put back in the order they were made (the order of their keys'
    // low bits): the keys differ, so which are kept and their order are fixed whatever order
    // the selection leaves them in.
    std::uint64_t* first = cand.data();
    std::nth_element(first, first + beam, first + c);
    const std::size_t words = (n * 8 + 63) / 64;
    std::uint64_t made[256 * 8 / 64];
    std::fill(made, made + words, 0);
    for (std::size_t j = 0; j < beam; ++j) {
      const std::uint64_t key = cand[j] & ((1u << kKeyBits) - 1);
      made[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    c = 0;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = made[w]; bits != 0; bits &= bits - 1) {
        const auto key =
            narrow_cast<std::uint32_t>(w * 64) + static_cast<std::uint32_t>(std::countr_zero(bits));
        cand[c++] = candidate(all[(key >> 3) * kCodes + (key & 7u)], key);
      }
    }
  }
  return c;
}

template <int CB, bool Leak>
void Trellis::Impl::advance(std::size_t c, std::size_t i, std::int32_t target, bool mark) {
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
    const std::int64_t error = played(limited_estimate(nest[j])) - target;
    std::int32_t* to = &nhistory[j * kHistory];
    const std::int32_t* from = &history[p * kHistory];
    to[0] = static_cast<std::int32_t>(error);
    std::copy(from, from + kOrder - 1, to + 1);
    to[kOrder] = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(error + path_memory[p], -kErrorLimit, kErrorLimit));
    std::copy(from + kOrder, from + 2 * kOrder - 1, to + kOrder + 1);
    row[j] = static_cast<std::uint16_t>(key);
  }
  est.swap(nest);
  delta.swap(ndelta);
  cost_of.swap(ncost);
  mark_est.swap(nmark_est);
  mark_delta.swap(nmark_delta);
  history.swap(nhistory);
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
  for (std::size_t g = 0; g * kSegment < total; ++g) {
    weights[g] = weighting_of(target, total, g * kSegment);
  }
  std::size_t n = 1;
  est[0] = start.est;
  delta[0] = start.delta;
  cost_of[0] = 0;
  mark_est[0] = start.est;
  mark_delta[0] = start.delta;
  // The errors before the stretch are not known here: the weighting starts from none.
  std::fill(history.begin(), history.begin() + kHistory, 0);
  for (std::size_t i = 0; i < total; ++i) {
    const std::uint64_t bound = cost<CB, Leak>(n, target[i], weights[i / kSegment]);
    n = keep<CB>(n, bound);
    advance<CB, Leak>(n, i, target[i], i + 1 == len);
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
