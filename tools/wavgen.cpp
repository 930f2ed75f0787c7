// wavgen: writes a WAV file of a chosen layout for the examples, tests and benchmarks.
//
//   wavgen OUT [--rate HZ] [--channels 1|2] [--bytes 1|2] [--seconds S | --frames N]
//              [--signal speech|silence|noise] [--seed N] [--block-align]
//
// The field at offset 32 holds the bytes of one channel's sample, the layout voxmill was first
// written for; --block-align stores the size of a whole frame there instead, as most WAV
// writers do (voxmill reads both).
//
// Defaults: 8000 Hz, mono, 1 byte per sample, 2 seconds of "speech" (a voiced sound whose pitch
// glides, shaped into syllables, with a little noise). Output is deterministic for the same
// arguments. Exit status 0 on success, 1 on bad arguments, 2 when the file cannot be written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.hpp"

namespace {

struct Options {
  std::string out;
  std::uint32_t rate = 8000;
  std::uint16_t channels = 1;
  std::uint16_t bytes = 1;
  double seconds = 2.0;
  long long frames = -1;
  std::string signal = "speech";
  std::uint64_t seed = 1;
  bool block_align = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: wavgen OUT [--rate HZ] [--channels 1|2] [--bytes 1|2]\n"
               "              [--seconds S | --frames N] [--signal speech|silence|noise]"
               " [--seed N] [--block-align]\n");
  return 1;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a[0] != '-') {
      if (!o.out.empty()) return false;
      o.out = a;
      continue;
    }
    if (a == "--block-align") {
      o.block_align = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    char* end = nullptr;
    if (a == "--rate") {
      o.rate = static_cast<std::uint32_t>(std::strtoul(v, &end, 10));
    } else if (a == "--channels") {
      o.channels = static_cast<std::uint16_t>(std::strtoul(v, &end, 10));
    } else if (a == "--bytes") {
      o.bytes = static_cast<std::uint16_t>(std::strtoul(v, &end, 10));
    } else if (a == "--seconds") {
      o.seconds = std::strtod(v, &end);
    } else if (a == "--frames") {
      o.frames = std::strtoll(v, &end, 10);
    } else if (a == "--seed") {
      o.seed = std::strtoull(v, &end, 10);
    } else if (a == "--signal") {
      o.signal = v;
      end = const_cast<char*>(v) + std::strlen(v);
    } else {
      return false;
    }
    if (end == v || *end != '\0') return false;
  }
  return !o.out.empty() && o.rate > 0 && (o.channels == 1 || o.channels == 2) &&
         (o.bytes == 1 || o.bytes == 2) && o.seconds >= 0 &&
         (o.signal == "speech" || o.signal == "silence" || o.signal == "noise");
}

// xorshift64*: a small generator whose output is the same on every platform.
struct Noise {
  std::uint64_t s;
  explicit Noise(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double next() {  // uniform in [-1, 1)
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const std::uint64_t r = s * 0x2545F4914F6CDD1Dull;
    return static_cast<double>(r >> 11) / 4503599627370496.0 - 1.0;
  }
};

// A voiced sound: harmonics of a fundamental that glides between 110 and 220 Hz, weighted
// towards three formant regions, in syllables of about a quarter second, over faint noise.
struct Speech {
  double rate;
  double phase = 0;
  Noise noise;
  Speech(double r, std::uint64_t seed) : rate(r), noise(seed) {}
  double next(double t) {
    const double kPi = 3.14159265358979323846;
    const double f0 = 165 + 55 * std::sin(2 * kPi * 0.7 * t);
    phase += 2 * kPi * f0 / rate;
    if (phase > 2 * kPi) phase -= 2 * kPi;
    double v = 0;
    for (int h = 1; h <= 12; ++h) {
      const double f = f0 * h;
      if (f >= rate / 2) break;
      const double w = std::exp(-std::pow((f - 700) / 250, 2)) +
                       0.6 * std::exp(-std::pow((f - 1200) / 300, 2)) +
                       0.3 * std::exp(-std::pow((f - 2500) / 400, 2)) + 0.05;
      v += w * std::sin(h * phase);
    }
    const double syllable = std::pow(std::sin(kPi * std::fmod(t * 4.0, 1.0)), 2);
    return 0.35 * syllable * v + 0.02 * noise.next();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();
  const std::uint64_t frames = o.frames >= 0
                                   ? static_cast<std::uint64_t>(o.frames)
                                   : static_cast<std::uint64_t>(std::llround(o.seconds * o.rate));
  const std::uint32_t frame_bytes = std::uint32_t{o.channels} * o.bytes;
  const std::uint64_t data_bytes = frames * frame_bytes;
  if (data_bytes > 0xFFFFFFFFull - 36) return usage();

  std::FILE* f = std::fopen(o.out.c_str(), "wb");
  if (f == nullptr) {
    std::perror(o.out.c_str());
    return 2;
  }
  std::uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  bytes::put_u32le(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  bytes::put_u32le(h + 16, 16);
  bytes::put_u16le(h + 20, 1);
  bytes::put_u16le(h + 22, o.channels);
  bytes::put_u32le(h + 24, o.rate);
  bytes::put_u32le(h + 28, o.rate * frame_bytes);
  bytes::put_u16le(h + 32, static_cast<std::uint16_t>(o.block_align ? frame_bytes : o.bytes));
  bytes::put_u16le(h + 34, static_cast<std::uint16_t>(8 * o.bytes));
  std::memcpy(h + 36, "data", 4);
  bytes::put_u32le(h + 40, static_cast<std::uint32_t>(data_bytes));
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;

  Speech speech(o.rate, o.seed);
  Noise noise(o.seed);
  std::vector<std::uint8_t> block;
  block.reserve(1 << 16);
  for (std::uint64_t i = 0; i < frames && ok; ++i) {
    double v = 0;
    if (o.signal == "speech") v = speech.next(static_cast<double>(i) / o.rate);
    if (o.signal == "noise") v = 0.5 * noise.next();
    for (std::uint16_t c = 0; c < o.channels; ++c) {
      // The second channel is a little quieter, so the two differ.
      const double x = c == 0 ? v : 0.8 * v;
      if (o.bytes == 1) {
        block.push_back(static_cast<std::uint8_t>(std::lround(128 + 127 * x)));
      } else {
        const auto s = static_cast<std::int16_t>(std::lround(32767 * x));
        const auto u = static_cast<std::uint16_t>(s);
        block.push_back(static_cast<std::uint8_t>(u));
        block.push_back(static_cast<std::uint8_t>(u >> 8));
      }
    }
    if (block.size() >= (1 << 16) - 4) {
      ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
      block.clear();
    }
  }
  if (ok && !block.empty()) ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "wavgen: can't write %s\n", o.out.c_str());
    std::remove(o.out.c_str());
    return 2;
  }
  return 0;
}
