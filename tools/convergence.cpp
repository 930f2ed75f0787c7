// convergence [WAV...]: how far the decoder and the encoder run from a wrong state before they
// reach the state that the run from the recording's start has at the same point. This is what
// the parallel paths bet on: a chunk coded from a guessed state gives the true output once the
// two states meet.
//
// For every source (each WAV file given, loaded as voxmill loads it; sine sweeps and white noise
// made here) and for both ROM versions, both code sizes and both directions, a run from the
// start state (estimate 0, step 5) is begun at many points of the stream and held against the
// true run. With the leak the two must agree on estimate and step; without it the estimate never
// meets, and the point counted is where the steps agree (from there the estimates differ by a
// constant); the encoder's quantiser follows the estimate, so it must meet in both. Prints the
// median, the 99th percentile and the largest distance in samples or codes, and how many starts had
// not met within the limit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec.hpp"
#include "input_file.hpp"
#include "wav_loader.hpp"

namespace {

using voxmill::CodecSetup;
using voxmill::CodecState;

constexpr std::uint64_t kLimit = 2000000;  // codes followed from each start
constexpr int kStarts = 200;

struct Source {
  std::string name;
  std::vector<std::uint8_t> samples;  // 8-bit at 9600 Hz
};

std::vector<std::uint8_t> sweep(std::size_t n, std::uint32_t seed) {
  // Sine sweeps from 100 Hz to 4 kHz and back, each of 5 to 20 seconds, at varying levels.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  double phase = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = 48000 + rng() % 144000;
    const double level = 20 + rng() % 108;
    for (std::size_t k = 0; k < len && i < n; ++k, ++i) {
      const double x = static_cast<double>(k) / static_cast<double>(len);
      const double f = 100 + 3900 * (x < 0.5 ? 2 * x : 2 - 2 * x);
      phase += 2 * 3.14159265358979323846 * f / 9600;
      v[i] = static_cast<std::uint8_t>(std::lround(128 + level * std::sin(phase)));
    }
  }
  return v;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

bool load(const char* path, std::vector<std::uint8_t>& out) {
  voxmill::InputFile fp;
  voxmill::WavInput in{};
  if (!fp.open(path) || voxmill::open_wav(fp, in) != 0) return false;
  auto append = [&out](const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
  return voxmill::read_samples(fp, in, voxmill::Sink(append));
}

// The encoder's quantiser follows the estimate, so only the same estimate gives the same codes;
// the decoder without the leak needs only the same step.
bool met(const CodecSetup& setup, bool encoder, const CodecState& a, const CodecState& b) {
  const bool same_step = a.delta == b.delta;
  return setup.leak || encoder ? same_step && a.est == b.est : same_step;
}

// One step of the codec on element i: the sample (encoder) or code (decoder).
void step(const CodecSetup& setup, bool encoder, CodecState& s, const std::uint8_t* x) {
  std::uint8_t out[2];
  if (encoder) {
    voxmill::encode_run(setup, s, x, 1, out);
  } else {
    voxmill::decode_run(setup, s, x, 1, out);
  }
}

void measure(const Source& src, double rom, std::uint8_t comp, bool encoder) {
  voxmill::reset_codec();
  voxmill::rom_version = rom;
  voxmill::start_codec(comp);
  const CodecSetup setup = voxmill::codec_setup();
  const CodecState start = voxmill::codec_state();
  // The decoder's input: the codes the encoder makes of the source, one per byte.
  std::vector<std::uint8_t> codes;
  const std::vector<std::uint8_t>* input = &src.samples;
  if (!encoder) {
    CodecState s = start;
    const std::uint32_t sign = comp * 2u;
    codes.resize(src.samples.size());
    for (std::size_t i = 0; i < src.samples.size(); ++i) {
      // The code is recovered from the states around one encoder step.
      const CodecState before = s;
      step(setup, true, s, &src.samples[i]);
      std::uint8_t found = 0;
      for (std::uint8_t c = 0; c < 2 * sign; ++c) {
        CodecState t = before;
        step(setup, false, t, &c);
        if (t.est == s.est && t.delta == s.delta) {
          found = c;
          break;
        }
      }
      codes[i] = found;
    }
    input = &codes;
  }
  const std::vector<std::uint8_t>& x = *input;
  const std::size_t n = x.size();
  std::vector<std::uint64_t> starts;
  for (int k = 1; k <= kStarts; ++k)
    starts.push_back(n * static_cast<std::size_t>(k) / (kStarts + 1));
  std::vector<std::uint64_t> dist;
  int never = 0;
  CodecState truth = start;
  std::size_t at = 0;
  for (const std::uint64_t p : starts) {
    for (; at < p; ++at) step(setup, encoder, truth, &x[at]);
    CodecState t = truth;
    CodecState g = start;
    g.rdata = t.rdata;
    g.rcnt = t.rcnt;
    std::uint64_t k = 0;
    while (!met(setup, encoder, t, g) && k < kLimit && p + k < n) {
      step(setup, encoder, t, &x[p + k]);
      step(setup, encoder, g, &x[p + k]);
      ++k;
    }
    if (met(setup, encoder, t, g)) {
      dist.push_back(k);
    } else {
      ++never;
    }
  }
  std::sort(dist.begin(), dist.end());
  auto at_q = [&dist](double q) {
    return dist.empty()
               ? 0
               : dist[std::min(dist.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(dist.size())))];
  };
  std::printf("%-14s %-7s rom %-4g %d-bit  median %8llu  p99 %8llu  max %8llu  not met %d/%d\n",
              src.name.c_str(), encoder ? "encoder" : "decoder", rom, comp + 1,
              static_cast<unsigned long long>(at_q(0.5)),
              static_cast<unsigned long long>(at_q(0.99)),
              static_cast<unsigned long long>(dist.empty() ? 0 : dist.back()), never, kStarts);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Source> sources;
  for (int i = 1; i < argc; ++i) {
    Source s{argv[i], {}};
    if (!load(argv[i], s.samples)) {
      std::fprintf(stderr, "convergence: cannot load %s\n", argv[i]);
      return 1;
    }
    sources.push_back(std::move(s));
  }
  constexpr std::size_t kTenMinutes = 9600 * 600;
  sources.push_back({"sweeps", sweep(kTenMinutes, 1)});
  sources.push_back({"noise", noise(kTenMinutes, 2)});
  for (const Source& s : sources) {
    for (const bool encoder : {false, true}) {
      for (const double rom : {6.11, 6.1}) {
        for (const std::uint8_t comp : {std::uint8_t{2}, std::uint8_t{1}})
          measure(s, rom, comp, encoder);
      }
    }
  }
  return 0;
}
