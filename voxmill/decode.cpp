// Voice file to WAV: the header read and checked, the codes streamed through the code cutting,
// the decoder and the rate converter into the WAV writer, and the decoder's job for the engine.
#include "decode.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "bresenham.hpp"
#include "chunk_decoder.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "engine.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "output_file.hpp"
#include "rate_map.hpp"
#include "status.hpp"
#include "wav_header.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

static_assert(kMaxCodes <= kPiece);

bool comp_supported(std::uint16_t comp) { return comp == 1 || comp == 2; }

// Streams the `size` code bytes from offset 16 of `fp` through the decoder (started) and, unless
// the rate stays, the converter to `dstsize` samples, into `out`.
EngineEnd decode_serial(InputFile& fp, std::uint32_t size, std::uint64_t n, std::uint32_t freq,
                        std::uint32_t dstsize, OutputFile& out) {
  std::unique_ptr<std::uint8_t[]> samples(new std::uint8_t[kMaxCodes]);
  std::unique_ptr<Bresenham> conv;
  if (freq != kCodeRate && n > 0) conv.reset(new Bresenham(dstsize, static_cast<std::uint32_t>(n)));
  auto write = [&out](const std::uint8_t* p, std::size_t k) { return out.write(p, k); };
  const EngineEnd end =
      stream_codes(fp, CompBit, size, [&](const std::uint8_t* codes, std::size_t count, auto) {
        to_wav_block(codes, count, samples.get());
        return conv ? conv->feed(samples.get(), count, write) : write(samples.get(), count);
      });
  if (end != EngineEnd::kDone) return end;
  if (conv && !conv->finish(write)) return EngineEnd::kWriteFailed;
  return EngineEnd::kDone;
}

// The decoder's job for the engine: chunk k is codes [k × chunk, (k + 1) × chunk), read with
// the codes of its warm-up before it and decoded by a ChunkDecoder. Without the rate converter
// its output is its samples; with it, the slots whose last source sample lies in it, the first
// of which may read samples of the chunks before, which the chain hands on with the state.
class DecodeJob final : public ChunkJob {
 public:
  DecodeJob(InputFile& fp, std::uint32_t size, std::uint64_t n, const RateMap* map)
      : fp_(fp),
        size_(size),
        n_(n),
        map_(map),
        setup_(codec_setup()),
        group_(setup_.comp == 1 ? 4 : 8),
        group_bytes_(setup_.comp == 1 ? 1 : 3),
        chunk_(chunk_length(n)),
        warm_up_(std::min(kWarmUp, chunk_)),
        // The most source samples one slot reads: a run (up to srcsize / dstsize + 1) and the
        // look-ahead; one when growing.
        keep_(map == nullptr     ? 0
              : map->averaging() ? narrow_cast<std::size_t>(n / map->dstsize() + 3)
                                 : 3),
        link_{codec_state(), {}} {}

  // The decoder's state after the last chunk.
  const CodecState& end_state() const { return link_.state; }

  std::uint64_t chunks() const override { return (n_ + chunk_ - 1) / chunk_; }

  void make_workers(unsigned count) override {
    const auto max_groups = narrow_cast<std::size_t>((chunk_ + warm_up_ + group_ - 1) / group_ + 1);
    workers_.resize(count);
    for (Worker& w : workers_) {
      w.bytes.reset(new std::uint8_t[max_groups * group_bytes_]);
      // The chunk's own samples lie as far into their page as they go into the output file's
      // (after the WAV header; a chunk begins at a multiple of a page of samples), where the
      // kernel copies a write from them fastest.
      w.samples.reset(new std::uint8_t[keep_ + chunk_ + kPage]);
      const auto at = reinterpret_cast<std::uintptr_t>(w.samples.get() + keep_);
      w.own = w.samples.get() + keep_ + (kWavHeaderSize - at % kPage) % kPage;
      w.decoder.reset(new ChunkDecoder(setup_, chunk_));
    }
  }

  OutputSpan output(std::uint64_t k) const override {
    return {first_slot(k * chunk_), first_slot(std::min(n_, (k + 1) * chunk_))};
  }

  bool read(unsigned worker, std::uint64_t k) override {
    Worker& w = workers_[worker];
    const std::uint64_t c0 = k * chunk_;
    const auto len = narrow_cast<std::size_t>(std::min(n_, c0 + chunk_) - c0);
    const std::size_t warm_len = static_cast<std::size_t>(std::min(warm_up_, c0));
    const std::uint64_t first_group = (c0 - warm_len) / group_;
    const std::uint64_t b0 = first_group * group_bytes_;
    const std::uint64_t b1 =
        std::min<std::uint64_t>(size_, (c0 + len + group_ - 1) / group_ * group_bytes_);
    const auto bytes = narrow_cast<std::size_t>(b1 - b0);
    if (!fp_.read_at(kZvdHeaderSize + b0, w.bytes.get(), bytes)) return false;
    w.decoder->start(w.bytes.get(), bytes, c0 - warm_len - first_group * group_, warm_len, len,
                     w.own);
    w.len = len;
    return true;
  }

  void guess(unsigned worker, std::uint64_t /*k*/) override { workers_[worker].decoder->guess(); }

  void step(unsigned worker, std::uint64_t /*k*/, bool guessed) override {
    Worker& w = workers_[worker];
    const CodecState end = w.decoder->step(link_.state, guessed, keep_);
    // The samples before the chunk that its first slots read, in front of its own.
    std::uint8_t* samples = w.own;
    w.before = link_.tail.size();
    std::copy(link_.tail.begin(), link_.tail.end(), samples - w.before);
    // The last `keep_` samples of the stream up to the chunk's end, for the next.
    const std::size_t own = std::min(w.len, keep_);
    const std::size_t old = std::min(link_.tail.size(), keep_ - own);
    link_.tail.erase(link_.tail.begin(), link_.tail.end() - static_cast<std::ptrdiff_t>(old));
    link_.tail.insert(link_.tail.end(), samples + w.len - own, samples + w.len);
    link_.state = end;
  }

  void settle(unsigned worker, std::uint64_t /*k*/) override { workers_[worker].decoder->settle(); }

  const std::uint8_t* render(unsigned worker, std::uint64_t k, std::uint64_t from, std::uint64_t to,
                             std::uint8_t* room) override {
    const Worker& w = workers_[worker];
    const std::uint64_t c0 = k * chunk_;
    const std::uint8_t* samples = w.own;
    if (map_ == nullptr) return samples + (from - c0);
    map_->render(from, to, samples - w.before, c0 - w.before, w.before + w.len, room);
    return room;
  }

  // Without the rate converter the output is the chunk's samples.
  const std::uint8_t* in_place(unsigned worker, std::uint64_t k, std::uint64_t from,
                               std::uint64_t /*to*/) const override {
    if (map_ != nullptr) return nullptr;
    return workers_[worker].own + (from - k * chunk_);
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;

  struct Worker {
    std::unique_ptr<std::uint8_t[]> bytes;
    // Room for keep_ samples of the chunks before in front of the chunk's own, which begin
    // at `own`, up to a page further.
    std::unique_ptr<std::uint8_t[]> samples;
    std::uint8_t* own = nullptr;
    std::unique_ptr<ChunkDecoder> decoder;
    std::size_t len = 0;
    std::size_t before = 0;
  };
  // What a chunk hands the next: the decoder's state at its end, and the last samples of the
  // stream up to there that the next chunk's first slots may read.
  struct Link {
    CodecState state;
    std::vector<std::uint8_t> tail;
  };

  // The first output byte whose last source sample lies at or past code c.
  std::uint64_t first_slot(std::uint64_t c) const {
    if (map_ == nullptr) return c;
    if (c >= n_) return map_->dstsize();
    std::uint64_t lo = 0;
    std::uint64_t hi = map_->dstsize();
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (map_->window_end(mid + 1) > c) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  InputFile& fp_;
  std::uint32_t size_;
  std::uint64_t n_;
  const RateMap* map_;
  CodecSetup setup_;
  std::uint64_t group_;
  std::uint64_t group_bytes_;
  std::uint64_t chunk_;
  std::uint64_t warm_up_;
  std::size_t keep_;
  std::vector<Worker> workers_;
  Link link_;
};

// Decodes through the engine where the codes make at least two chunks, else in this thread.
EngineEnd decode_stream(InputFile& fp, const VoiceCodes& v, OutputFile& out) {
  if (!engine_takes(v.n)) return decode_serial(fp, v.size, v.n, v.freq, v.dstsize, out);
  std::unique_ptr<RateMap> map;
  if (v.freq != kCodeRate) map.reset(new RateMap(v.dstsize, static_cast<std::uint32_t>(v.n)));
  DecodeJob job(fp, v.size, v.n, map.get());
  const EngineEnd end = run_chunks(job, out);
  if (end == EngineEnd::kDone) set_codec_state(job.end_state());
  return end;
}

}  // namespace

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

namespace {

// Reads the voice file's header from `fp` and checks it (the compression, a count of codes that
// suits `freq` and is at most `max_codes`), then sets the codec up: kStatusOk with the code
// data's `size` in bytes and its `n` codes, else the refusal's status, its message printed and
// `fp` closed.
int open_voice_file(InputFile& fp, std::uint32_t freq, std::uint64_t max_codes, std::uint32_t& size,
                    std::uint64_t& n) {
  std::uint8_t header[kZvdHeaderSize];
  std::uint64_t length = 0;
  const int status = read_source_header(fp, header, sizeof header, kZvdTooShort, length);
  if (status != kStatusOk) return status;
  zvd = get_zvd_header(header);
  size = static_cast<std::uint32_t>(length - kZvdHeaderSize);
  if (!comp_supported(zvd.comp)) {
    fp.close();
    console::print(kCompNotSupported, zvd.comp);
    return kStatusRefused;
  }

  start_codec(static_cast<std::uint8_t>(zvd.comp));
  // Everything that can refuse the count or the rate is known from the size, so nothing is
  // created for it and no code is read.
  n = code_count(CompBit, size);
  if (!count_fits(n, freq) || n > max_codes) {
    fp.close();
    console::print(kTooManyCodes, narrow_cast<unsigned long long>(n));
    return kStatusRefused;
  }
  return kStatusOk;
}

// Ends a decoding whose samples are all written: `fp` closed, the lengths written again where
// the output can seek back, and the output finished.
int finish_wav(InputFile& fp, OutputFile& out, const std::string& fn) {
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

}  // namespace

int write_wav_file(std::string& fn, InputFile& fp, std::uint32_t freq, unsigned bits,
                   OutputFile& out, DecodeCodes decode) {
  const unsigned bytes = bits / 8;
  // The most samples the file's lengths hold at this sample size.
  const std::uint64_t max_samples = kMaxWavSamples / bytes;
  VoiceCodes v{0, 0, freq, 0};
  // At 9600 Hz each code gives a sample, which the WAV lengths must hold.
  const int status =
      open_voice_file(fp, freq, freq == kCodeRate ? max_samples : UINT64_MAX, v.size, v.n);
  if (status != kStatusOk) return status;
  const bool to_stdout = name_destination(fn, kWavExt);
  if (!output_count(v.n, freq, v.dstsize)) {
    fp.close();
    return kStatusUsage;
  }
  if (v.dstsize > max_samples) {
    fp.close();
    console::print(kRateNotUsable, freq, narrow_cast<unsigned long long>(v.n));
    return kStatusUsage;
  }

  if (!open_destination(fn, to_stdout, fp, out)) return kStatusCantCreate;
  // The output count is known before a sample is written, so the header goes out with its
  // final lengths: a pipe, which cannot seek back, gets them right too.
  WAV_HD hd = wav;
  hd.sample_fq = freq;
  hd.byte_p_sec = bytes * freq;
  hd.byte_p_spl = static_cast<std::uint16_t>(bytes);
  hd.bit_p_spl = static_cast<std::uint16_t>(bits);
  hd.data_length = bytes * v.dstsize;
  hd.main_length = hd.data_length + 36;
  std::uint8_t wav_header[kWavHeaderSize];
  put_wav_header(hd, wav_header);
  out.write(wav_header, sizeof wav_header);
  out.reserve(kWavHeaderSize + std::uint64_t{hd.data_length});
  if (freq != kCodeRate && v.n > 0) {
    console::print(kResamplingFrom9600, freq, static_cast<std::uint32_t>(v.n), v.dstsize);
  }

  EngineEnd result = EngineEnd::kDone;
  try {
    result = decode(fp, v, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(fp, out);
  }
  if (result == EngineEnd::kSourceFailed) return source_ended(fp, out);
  return finish_wav(fp, out, fn);
}

int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out) {
  return write_wav_file(fn, fp, freq, 8, out, decode_stream);
}

}  // namespace voxmill
