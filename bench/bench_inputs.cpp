// Writes the inputs of the end-to-end comparison: a WAV file of speech-like sound and a fax log.
//
//   bench_inputs wav PATH SECONDS RATE CHANNELS BITS
//   bench_inputs log PATH MEGABYTES
//
// Everything is generated from fixed seeds, so two runs write the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/fax_log_gen.hpp"
#include "common/bytes.hpp"

namespace {

// A small deterministic generator (xorshift64*); quality is beside the point, repeatability is not.
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<std::uint32_t>((s * 2685821657736338717ull) >> 32);
  }
  double unit() { return next() / 4294967296.0; }
};

bool write_all(std::FILE* f, const void* data, std::size_t n) {
  return std::fwrite(data, 1, n, f) == n;
}

// Voiced speech in caricature: a few harmonics of a pitch that drifts, under a syllable-like
// envelope with pauses, plus a little noise. It keeps the codec's step size moving the way a
// recording does, which pure tones or white noise would not.
int write_wav(const char* path, double seconds, std::uint32_t rate, unsigned channels,
              unsigned bits) {
  if (rate == 0 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16)) {
    std::fprintf(stderr, "bench_inputs: bad WAV parameters\n");
    return 2;
  }
  const std::uint64_t frames = static_cast<std::uint64_t>(seconds * rate);
  const unsigned bytes_per_sample = bits / 8;
  const std::uint64_t data_bytes = frames * channels * bytes_per_sample;
  if (data_bytes > 0xFFFFFFFFull - 36) {
    std::fprintf(stderr, "bench_inputs: WAV too long\n");
    return 2;
  }
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 2;
  }
  std::uint8_t hd[44];
  std::memcpy(hd, "RIFF", 4);
  bytes::put_u32le(hd + 4, static_cast<std::uint32_t>(data_bytes + 36));
  std::memcpy(hd + 8, "WAVEfmt ", 8);
  bytes::put_u32le(hd + 16, 16);
  bytes::put_u16le(hd + 20, 1);
  bytes::put_u16le(hd + 22, static_cast<std::uint16_t>(channels));
  bytes::put_u32le(hd + 24, rate);
  bytes::put_u32le(hd + 28, rate * channels * bytes_per_sample);
  bytes::put_u16le(hd + 32, static_cast<std::uint16_t>(channels * bytes_per_sample));
  bytes::put_u16le(hd + 34, static_cast<std::uint16_t>(bits));
  std::memcpy(hd + 36, "data", 4);
  bytes::put_u32le(hd + 40, static_cast<std::uint32_t>(data_bytes));
  bool ok = write_all(f, hd, sizeof hd);

  Rng rng{0x9E3779B97F4A7C15ull};
  const double kPi = 3.14159265358979323846;
  double phase = 0.0;
  std::vector<std::uint8_t> block;
  block.reserve(1 << 20);
  for (std::uint64_t i = 0; i < frames && ok; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double pitch = 140.0 + 40.0 * std::sin(2 * kPi * 0.31 * t);
    phase += 2 * kPi * pitch / rate;
    if (phase > 2 * kPi) phase -= 2 * kPi;
    // Syllables of about 0.2 s, with a pause every couple of seconds.
    const double syllable = 0.5 - 0.5 * std::cos(2 * kPi * 5.0 * t);
    const double pause = std::sin(2 * kPi * 0.37 * t) > 0.8 ? 0.05 : 1.0;
    double v = 0.55 * std::sin(phase) + 0.25 * std::sin(2 * phase + 0.3) +
               0.12 * std::sin(3 * phase + 1.1) + 0.06 * std::sin(5 * phase + 0.7);
    v = v * syllable * pause * 0.8 + 0.02 * (rng.unit() - 0.5);
    for (unsigned c = 0; c < channels; ++c) {
      const double cv = c == 0 ? v : v * 0.9 + 0.01 * (rng.unit() - 0.5);
      if (bits == 8) {
        long s = std::lround(128.0 + cv * 127.0);
        block.push_back(static_cast<std::uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s));
      } else {
        long s = std::lround(cv * 32767.0);
        s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
        const std::uint16_t w = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        block.push_back(static_cast<std::uint8_t>(w));
        block.push_back(static_cast<std::uint8_t>(w >> 8));
      }
    }
    if (block.size() >= (1 << 20) - 8) {
      ok = write_all(f, block.data(), block.size());
      block.clear();
    }
  }
  if (ok) ok = write_all(f, block.data(), block.size());
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "bench_inputs: cannot write %s\n", path);
    return 2;
  }
  return 0;
}

// A fax log of about `megabytes` million bytes, as make_fax_log writes it.
int write_log(const char* path, double megabytes) {
  const std::string text = bench::make_fax_log(static_cast<std::uint64_t>(megabytes * 1000000.0));
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 2;
  }
  bool ok = write_all(f, text.data(), text.size());
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "bench_inputs: cannot write %s\n", path);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "wav") == 0) {
    return write_wav(argv[2], std::atof(argv[3]), static_cast<std::uint32_t>(std::atol(argv[4])),
                     static_cast<unsigned>(std::atoi(argv[5])),
                     static_cast<unsigned>(std::atoi(argv[6])));
  }
  if (argc == 4 && std::strcmp(argv[1], "log") == 0) return write_log(argv[2], std::atof(argv[3]));
  std::fprintf(stderr,
               "usage: bench_inputs wav PATH SECONDS RATE CHANNELS BITS\n"
               "       bench_inputs log PATH MEGABYTES\n");
  return 2;
}
