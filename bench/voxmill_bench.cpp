// Microbenchmarks of the converter's inner loops: the encoder, the decoder, the rate converter
// in both directions and the 16-bit stereo reduction. Inputs are speech-like signals made here,
// so the codec's step size moves as it does on a recording.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bresenham.hpp"
#include "bytes.hpp"
#include "codec.hpp"
#include "decode.hpp"
#include "encode_lanes.hpp"
#include "reduce.hpp"
#include "wav_header.hpp"
#include "zvd.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Harmonics of a drifting pitch under a syllable envelope: a value in -1..1 at time `t`.
double voice(double t) {
  const double pitch = 140.0 + 40.0 * std::sin(2 * kPi * 0.31 * t);
  const double phase = 2 * kPi * pitch * t;
  const double env = 0.5 - 0.5 * std::cos(2 * kPi * 5.0 * t);
  return env * (0.55 * std::sin(phase) + 0.25 * std::sin(2 * phase + 0.3) +
                0.12 * std::sin(3 * phase + 1.1));
}

std::vector<std::uint8_t> samples_8bit(std::size_t n, double rate) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(std::lround(128.0 + 120.0 * voice(i / rate)));
  }
  return v;
}

std::vector<std::uint8_t> stereo_16bit(std::size_t frames, double rate) {
  std::vector<std::uint8_t> v(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = voice(i / rate);
    const auto l = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(30000 * x)));
    const auto r = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(27000 * x)));
    bytes::put_u16le(&v[4 * i], l);
    bytes::put_u16le(&v[4 * i + 2], r);
  }
  return v;
}

// Ten seconds of samples at the voice file's rate.
constexpr std::size_t kVoiceSamples = 96000;

void BM_Encode(benchmark::State& state) {
  const auto comp = static_cast<std::uint8_t>(state.range(0));
  const auto in = samples_8bit(kVoiceSamples, 9600.0);
  std::vector<std::uint8_t> out(voxmill::max_code_bytes(in.size()));
  voxmill::reset_codec();
  voxmill::rom_version = 6.11;  // the leak on, as the default ROM version has it
  for (auto _ : state) {
    voxmill::start_codec(comp);
    benchmark::DoNotOptimize(voxmill::to_adpcm_block(in.data(), in.size(), out.data()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  voxmill::reset_codec();
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->ArgNames({"comp"});

// The same ten seconds as eight stretches side by side, in each form of the lanes (0: the
// widest this processor has, 1: one after another, 2: SSE2, 3: AVX2).
void BM_EncodeLanes(benchmark::State& state) {
  const auto form = static_cast<voxmill::LaneForm>(state.range(0));
  if (!voxmill::lane_form_available(form)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  voxmill::encode_lane_form = form;
  const auto in = samples_8bit(kVoiceSamples, 9600.0);
  const std::size_t span = in.size() / voxmill::kEncodeLanes;
  std::vector<std::uint8_t> out(voxmill::max_code_bytes(in.size()));
  voxmill::reset_codec();
  voxmill::start_codec(2);
  const voxmill::CodecSetup setup = voxmill::codec_setup();
  const std::uint8_t* at[voxmill::kEncodeLanes];
  std::uint8_t* to[voxmill::kEncodeLanes];
  for (std::size_t l = 0; l < voxmill::kEncodeLanes; ++l) {
    at[l] = in.data() + l * span;
    to[l] = out.data() + l * span * 3 / 8;
  }
  for (auto _ : state) {
    voxmill::CodecState s[voxmill::kEncodeLanes];
    for (auto& x : s) x = voxmill::codec_state();
    voxmill::encode_lanes(setup, s, at, span, to);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * span * 8));
  voxmill::encode_lane_form = voxmill::LaneForm::kAuto;
  voxmill::reset_codec();
}
BENCHMARK(BM_EncodeLanes)->Arg(1)->Arg(2)->Arg(3)->ArgNames({"form"});

void BM_Decode(benchmark::State& state) {
  const auto comp = static_cast<std::uint8_t>(state.range(0));
  const auto in = samples_8bit(kVoiceSamples, 9600.0);
  std::vector<std::uint8_t> codes(voxmill::max_code_bytes(in.size()));
  voxmill::reset_codec();
  voxmill::rom_version = 6.11;
  voxmill::start_codec(comp);
  codes.resize(voxmill::to_adpcm_block(in.data(), in.size(), codes.data()));
  const std::uint64_t n = voxmill::code_count(comp, static_cast<std::uint32_t>(codes.size()));
  std::vector<std::uint8_t> cut(n);
  std::vector<std::uint8_t> samples(n);
  for (auto _ : state) {
    voxmill::start_codec(comp);
    const std::size_t k = voxmill::cut_codes(comp, codes.data(), codes.size(), cut.data());
    voxmill::to_wav_block(cut.data(), k, samples.data());
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  voxmill::reset_codec();
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(2)->ArgNames({"comp"});

// Rate conversion of ten seconds of sound; items are destination samples plus source samples
// read, i.e. the larger of the two counts that the pass walks.
void bresenham_case(benchmark::State& state, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t srcsize = from * 10;
  const std::uint32_t dstsize = to * 10;
  const auto src = samples_8bit(srcsize, from);
  std::vector<std::uint8_t> dst(dstsize);
  for (auto _ : state) {
    voxmill::bresenham(dst.data(), dstsize, src.data(), srcsize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * (srcsize > dstsize ? srcsize : dstsize)));
}
void BM_BresenhamDown(benchmark::State& state) { bresenham_case(state, 44100, 9600); }
void BM_BresenhamUp(benchmark::State& state) { bresenham_case(state, 9600, 44100); }
BENCHMARK(BM_BresenhamDown);
BENCHMARK(BM_BresenhamUp);

// The reduction of ten seconds of 44.1 kHz 16-bit stereo to mono 8-bit; items are frames.
void BM_Reduce16Stereo(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 441000;
  const auto raw = stereo_16bit(kFrames, 44100.0);
  std::vector<std::uint8_t> work(kFrames);
  voxmill::WAV_HD hd = voxmill::initial_wav();
  hd.modus = 2;
  hd.byte_p_spl = 2;
  hd.bit_p_spl = 16;
  hd.sample_fq = 44100;
  for (auto _ : state) {
    voxmill::resize(raw.data(), kFrames, hd, work.data());
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Reduce16Stereo);

}  // namespace

BENCHMARK_MAIN();
