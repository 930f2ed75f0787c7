// The loader of WAV sources: the chunk walk, the header checks and the words of their reasons,
// and the stream of samples reduced and converted to 9600 Hz.
#include "wav_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bresenham.hpp"
#include "bytes.hpp"
#include "console.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "narrow_cast.hpp"
#include "reduce.hpp"
#include "status.hpp"

namespace voxmill {

namespace {

// WAVE_FORMAT_EXTENSIBLE: the format block names the real format in a sub-format GUID.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;

// Every rate from 9600 to 9699 Hz passes unconverted.
bool keeps_rate(const WAV_HD& hd) { return hd.sample_fq / 100 == 96; }

// The sub-formats of the extensible block share a GUID but for their first two bytes, the
// format's code: KSDATAFORMAT_SUBTYPE_PCM is 00000001-0000-0010-8000-00AA00389B71, the IEEE
// float one 00000003-..., stored in this order.
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The extensible block: the 16 bytes of the plain one, then the size of the extension (2),
// the valid bits (2), the channel mask (4) and the sub-format (16).
constexpr std::size_t kSubFormatAt = 24;
constexpr std::size_t kExtensibleFmtSize = kSubFormatAt + 16;
constexpr std::size_t kMinFmtSize = 16;

bool is_riff_wave(const std::uint8_t* head) {
  return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

// The fields of a format block of `size` bytes (at least 16) into `in`: an extensible block
// whose sub-format is PCM counts as format 1, any other keeps 65534 (--best reads its float
// sub-format through `in.sub_format`).
void take_format_block(const std::uint8_t* fmt, std::size_t size, WavInput& in) {
  get_format_fields(fmt, in.hd);
  if (in.hd.format != kFormatExtensible || size < kExtensibleFmtSize ||
      std::memcmp(fmt + kSubFormatAt + 2, kSubFormatTail, sizeof kSubFormatTail) != 0) {
    return;
  }
  in.sub_format = bytes::get_u16le(fmt + kSubFormatAt);
  if (in.sub_format == kFormatPcm) in.hd.format = kFormatPcm;
}

// Standard WAV files store the block alignment at offset 32, the size of a whole frame. For
// stereo that is twice the sample size, which the per-channel reading would refuse (4 with 16
// bits) or misread (2 with 8 bits read as two 16-bit channels); every other value keeps the
// per-channel meaning, and mono is the same either way. --best does the same for its wider
// samples (6 with 24 bits, 8 with 32, 16 with 64).
void take_frame_size(WAV_HD& hd, bool exact) {
  const std::uint16_t bits = hd.bit_p_spl;
  const bool known = bits == 8 || bits == 16 || (exact && (bits == 24 || bits == 32 || bits == 64));
  if (hd.modus == 2 && known && hd.byte_p_spl == bits / 4) {
    hd.byte_p_spl = static_cast<std::uint16_t>(hd.byte_p_spl / 2);
  }
}

// The chunk headers are read in blocks of this many bytes, so that a file of many small chunks
// costs a read per block, not per chunk.
constexpr std::size_t kBlock = std::size_t{1} << 15;

// The bytes of the file as the walk sees them: the header it holds, the rest from the source
// through one block.
class WavFile {
 public:
  WavFile(InputFile& src, const std::uint8_t* head, std::uint64_t size)
      : src_(src), head_(head), size_(size) {}

  std::uint64_t size() const { return size_; }

  // Copies `n` bytes (n <= kBlock) from offset `at` (at + n <= size) to `dst`; false when the
  // source fails.
  bool copy(std::uint64_t at, std::uint8_t* dst, std::size_t n) {
    if (at < kWavHeaderSize) {
      const auto from_head =
          narrow_cast<std::size_t>(std::min<std::uint64_t>(n, kWavHeaderSize - at));
      std::memcpy(dst, head_ + at, from_head);
      dst += from_head;
      n -= from_head;
      at = kWavHeaderSize;
    }
    if (n == 0) return true;
    if (at < block_at_ || at + n > block_at_ + block_len_) {
      const auto len = narrow_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - at));
      block_len_ = 0;
      if (!src_.read_at(at, block_, len)) return false;
      block_at_ = at;
      block_len_ = len;
    }
    std::memcpy(dst, block_ + narrow_cast<std::size_t>(at - block_at_), n);
    return true;
  }

  // Where the chunk headers from `at` on stop being all zeros because a hole of the file lies
  // under them: the first such header whose 8 bytes are not wholly inside the hole, `at` where
  // no hole begins there. A header of zeros is an empty chunk of an unknown id, which the walk
  // passes over, so it may step over all of them at once.
  std::uint64_t past_hole(std::uint64_t at) const {
    if (at < kWavHeaderSize || (at >= block_at_ && at < block_at_ + block_len_)) return at;
    const std::uint64_t data = src_.next_data(at);
    return at + (data - at) / 8 * 8;
  }

 private:
  InputFile& src_;
  const std::uint8_t* head_;
  std::uint64_t size_;
  std::uint8_t block_[kBlock];
  std::uint64_t block_at_ = 0;
  std::size_t block_len_ = 0;
};

struct Chunk {
  char id[4];
  std::uint32_t size;
  std::uint64_t body;  // offset of the first byte after the chunk header
};

enum class Walk { kFound, kMalformed, kUnreadable };

// The chunk whose header starts at `at`, or kMalformed when the header does not fit in the file.
Walk chunk_at(WavFile& file, std::uint64_t at, Chunk& c) {
  if (at > file.size() || file.size() - at < 8) return Walk::kMalformed;
  std::uint8_t h[8];
  if (!file.copy(at, h, sizeof h)) return Walk::kUnreadable;
  std::memcpy(c.id, h, 4);
  c.size = bytes::get_u32le(h + 4);
  c.body = at + 8;
  return Walk::kFound;
}

// The walk over the chunks of a RIFF/WAVE file; kMalformed for anything not well-formed.
Walk walk_chunks(WavFile& file, WavInput& in, std::uint64_t& area) {
  bool have_fmt = false;
  std::uint64_t at = 12;
  Chunk c{};
  for (;;) {
    at = file.past_hole(at);
    const Walk got = chunk_at(file, at, c);
    if (got != Walk::kFound) return got;
    const std::uint64_t left = file.size() - c.body;
    if (std::memcmp(c.id, "data", 4) == 0) {
      if (!have_fmt) return Walk::kMalformed;
      in.hd.data_length = c.size;
      in.offset = c.body;
      // A recorder that never finished its header leaves 0 here, or a length it did not reach.
      area = c.size == 0 || c.size > left ? left : c.size;
      return Walk::kFound;
    }
    if (c.size > left) return Walk::kMalformed;
    if (std::memcmp(c.id, "fmt ", 4) == 0 && !have_fmt) {
      if (c.size < kMinFmtSize) return Walk::kMalformed;
      std::uint8_t fmt[kExtensibleFmtSize];
      const std::size_t n = c.size < sizeof fmt ? c.size : sizeof fmt;
      if (!file.copy(c.body, fmt, n)) return Walk::kUnreadable;
      take_format_block(fmt, c.size, in);
      in.hd.sub_length = c.size;
      have_fmt = true;
    }
    // A size of up to 2^32 - 1 plus its pad byte stays far inside 64 bits.
    at = c.body + c.size + (c.size & 1);
  }
}

// The fields of the fixed header and the area behind it, in a file of `length` bytes.
WavInput fixed_fields(const std::uint8_t* head, std::uint64_t length) {
  WavInput in{};
  in.hd = get_wav_header(head);
  in.offset = kWavHeaderSize;
  in.size = static_cast<std::uint32_t>(length - kWavHeaderSize);
  return in;
}

// Finds the header fields and the sample area of a file of `length` bytes (at least 44, below
// 4 GiB) whose first 44 bytes are `head`, reading the chunk headers it needs from `src`, into
// `in` (hd, offset, size, sub_format; the frame size not yet taken). False when `src` cannot
// give them (it ended before its length).
//
// A well-formed RIFF/WAVE file ("RIFF" at 0, "WAVE" at 8, and a walk over the chunks from
// offset 12 -- each an id and a 32-bit little-endian size, an odd size followed by a pad byte
// -- that meets a "fmt " chunk of at least 16 bytes, then a "data" chunk) is read by its
// chunks: the fields come from the first "fmt " chunk, the samples are the "data" chunk's
// `data_length` bytes, or everything up to the end of the file when `data_length` is 0 or runs
// past it. Any other file (another id at 0 or 8, a chunk running past the end, a "fmt " chunk
// under 16 bytes, a "data" chunk before the "fmt " chunk or none at all) is read from the fixed
// header: the fields at offsets 20 to 35, the samples from offset 44 to the end.
bool locate_samples(InputFile& src, const std::uint8_t* head, std::uint64_t length, WavInput& in) {
  in = fixed_fields(head, length);
  if (!is_riff_wave(head)) return true;
  WavFile file(src, head, length);
  std::uint64_t area = 0;
  switch (walk_chunks(file, in, area)) {
    case Walk::kFound:
      in.size = static_cast<std::uint32_t>(area);
      return true;
    case Walk::kUnreadable:
      return false;
    case Walk::kMalformed:
      break;
  }
  in = fixed_fields(head, length);
  return true;
}

// True when the first 44 bytes alone settle the fields that locate_samples takes, whatever
// follows: the file is not a RIFF/WAVE one, or its first chunk is the format block and the
// format is not the extensible one. The loader then checks them before it reads further.
bool header_settles_fields(const std::uint8_t* head) {
  if (!is_riff_wave(head)) return true;
  return std::memcmp(head + 12, "fmt ", 4) == 0 && bytes::get_u16le(head + 20) != kFormatExtensible;
}

// The header checks of the design in their order: `modus`, `byte_p_spl`, `bit_p_spl`,
// `format`; the first that fails, or kRateKept when all four pass.
WavReason check_fields(const WAV_HD& hd) {
  if (hd.modus != 1 && hd.modus != 2) return WavReason::kModus;
  if (hd.byte_p_spl != 1 && hd.byte_p_spl != 2) return WavReason::kBytesPerSample;
  if (hd.bit_p_spl != 8 && hd.bit_p_spl != 16) return WavReason::kBitsPerSample;
  if (hd.format != kFormatPcm) return WavReason::kFormat;
  return WavReason::kKept;
}

// The same checks with --best, on a header whose format is 3 for an extensible float block:
// integer samples of 1 to 4 bytes, float samples of 4 or 8; the bits are looked at as the
// design looks at them, only for one of the values they take.
WavReason check_best_fields(const WAV_HD& hd) {
  const unsigned bytes = hd.byte_p_spl;
  const unsigned bits = hd.bit_p_spl;
  if (hd.modus != 1 && hd.modus != 2) return WavReason::kModus;
  if (bytes == 0 || (bytes > 4 && bytes != 8)) return WavReason::kBestBytesPerSample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) {
    return WavReason::kBestBitsPerSample;
  }
  const bool pcm = hd.format == kFormatPcm && bytes <= 4;
  const bool fp = hd.format == kFormatFloat && (bytes == 4 || bytes == 8);
  if (!pcm && !fp) return WavReason::kBestFormat;
  return WavReason::kKept;
}

// The fields as the path's checks and reading take them: the frame size of a stereo header,
// and with --best the format of an extensible float block.
WavReason take_fields(WavInput& in, bool exact) {
  if (exact && in.hd.format == kFormatExtensible && in.sub_format == kFormatFloat) {
    in.hd.format = kFormatFloat;
  }
  take_frame_size(in.hd, exact);
  return exact ? check_best_fields(in.hd) : check_fields(in.hd);
}

// The checks and the counts on fields as locate_samples found them.
WavReason judge(WavInput& in, bool exact) {
  if (const WavReason r = take_fields(in, exact); r != WavReason::kKept) return r;
  if (in.size == 0) return WavReason::kNoSamples;
  const WAV_HD& hd = in.hd;
  in.frames = exact || needs_resize(hd) ? in.size / hd.modus / hd.byte_p_spl : in.size;
  if (exact ? hd.sample_fq == 9600 : keeps_rate(hd)) {
    if (in.frames == 0) return WavReason::kNoSamplesAtRate;
    in.count = in.frames;
    return WavReason::kKept;
  }
  if (in.frames == 0) return WavReason::kNoSamples;
  if (hd.sample_fq < kMinSampleFq) return WavReason::kRateLow;
  // The rate enters in whole tens: 11025 Hz gives 960 to 1102. The product is formed in 64
  // bits; a 32-bit one overflows from about 4.5 million source samples on.
  in.target = exact ? std::uint64_t{in.frames} * 9600 / hd.sample_fq
                    : std::uint64_t{in.frames} * 960 / (hd.sample_fq / 10);
  if (in.target >= kMaxSamples) return WavReason::kTooManySamples;
  if (in.target == 0) return WavReason::kNoSamples;
  in.count = static_cast<std::uint32_t>(in.target);
  in.convert = true;
  return WavReason::kResampled;
}

// The source's length and header: false with the reason when they end the run.
bool read_head(InputFile& fp, std::uint8_t* head, std::uint64_t& length, WavReason& reason) {
  reason = WavReason::kUnreadable;
  if (!fp.is_regular()) return false;
  length = fp.length();
  if (length > UINT32_MAX) {
    reason = WavReason::kTooLarge;
    return false;
  }
  if (length < kWavHeaderSize) {
    reason = WavReason::kTooSmall;
    return false;
  }
  return fp.read_at(0, head, kWavHeaderSize);
}

}  // namespace

WavReason check_wav(InputFile& fp, WavInput& in, bool exact) {
  in = WavInput{};
  std::uint8_t head[kWavHeaderSize];
  std::uint64_t length = 0;
  WavReason reason{};
  if (!read_head(fp, head, length, reason)) return reason;
  // Where the header alone settles the fields, a refused file is refused before anything
  // behind the header is read.
  if (header_settles_fields(head)) {
    WavInput fixed = fixed_fields(head, length);
    if (const WavReason r = take_fields(fixed, exact); r != WavReason::kKept) {
      in.hd = fixed.hd;
      return r;
    }
  }
  WavInput found{};
  if (!locate_samples(fp, head, length, found)) return WavReason::kUnreadable;
  in = found;
  reason = judge(in, exact);
  if (!wav_takes(reason)) in.count = 0;
  return reason;
}

std::string wav_message(WavReason reason, const WavInput& in, const std::string& path) {
  const WAV_HD& hd = in.hd;
  switch (reason) {
    case WavReason::kKept:
    case WavReason::kNoSamplesAtRate:
      return kRateKept;
    case WavReason::kResampled:
      return console::format(kResamplingTo9600, hd.sample_fq, in.frames, in.count);
    case WavReason::kUnreadable:
    case WavReason::kTooLarge:
      return console::format(kCantRead, path.c_str());
    case WavReason::kTooSmall:
      return kWavTooSmall;
    case WavReason::kModus:
      return console::format(kBadModus, hd.modus);
    case WavReason::kBytesPerSample:
      return console::format(kBadBytesPerSample, hd.byte_p_spl);
    case WavReason::kBitsPerSample:
      return console::format(kBadBitsPerSample, hd.bit_p_spl);
    case WavReason::kFormat:
      return console::format(kBadFormat, hd.format);
    case WavReason::kBestBytesPerSample:
      return console::format(kBestBadBytesPerSample, hd.byte_p_spl);
    case WavReason::kBestBitsPerSample:
      return console::format(kBestBadBitsPerSample, hd.bit_p_spl);
    case WavReason::kBestFormat:
      return console::format(kBestBadFormat, hd.format, hd.byte_p_spl);
    case WavReason::kNoSamples:
      return {};
    case WavReason::kRateLow:
      return console::format(kRateTooLow, hd.sample_fq, kMinSampleFq);
    case WavReason::kTooManySamples:
      return console::format(kTooManyTo9600, hd.sample_fq,
                             static_cast<unsigned long long>(in.target));
  }
  return {};
}

int open_wav(InputFile& fp, WavInput& in, bool exact) {
  const WavReason reason = check_wav(fp, in, exact);
  const std::string text = wav_message(reason, in, fp.path());
  if (!wav_takes(reason)) fp.close();
  console::print("%s", text.c_str());
  if (wav_takes(reason)) return kStatusOk;
  return reason == WavReason::kUnreadable || reason == WavReason::kTooLarge ? kStatusFailed
                                                                            : kStatusRefused;
}

WavVerdicts examine_wav(InputFile& fp) {
  WavVerdicts v{};
  std::uint8_t head[kWavHeaderSize];
  std::uint64_t length = 0;
  if (!read_head(fp, head, length, v.plain) || !locate_samples(fp, head, length, v.plain_in)) {
    v.best = v.plain;
    return v;
  }
  v.fields = true;
  v.best_in = v.plain_in;
  v.plain = judge(v.plain_in, false);
  v.best = judge(v.best_in, true);
  if (!wav_takes(v.plain)) v.plain_in.count = 0;
  if (!wav_takes(v.best)) v.best_in.count = 0;
  return v;
}

namespace {

// The sample area is read in chunks of this many bytes: a multiple of every frame size, so
// that only the last chunk can end inside a frame.
constexpr std::size_t kReadChunk = std::size_t{1} << 18;

// Hands `n` samples to `sink` in pieces of at most kPiece.
bool in_pieces(const std::uint8_t* p, std::size_t n, const Sink& sink) {
  while (n > 0) {
    const std::size_t k = n < kPiece ? n : kPiece;
    if (!sink(p, k)) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

bool read_samples(InputFile& fp, const WavInput& in, Sink sink) {
  const std::uint32_t frame_bytes =
      needs_resize(in.hd) ? std::uint32_t{in.hd.modus} * in.hd.byte_p_spl : 1;
  std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[kReadChunk]);
  std::unique_ptr<std::uint8_t[]> reduced(needs_resize(in.hd) ? new std::uint8_t[kReadChunk]
                                                              : nullptr);
  std::unique_ptr<Bresenham> conv(in.convert ? new Bresenham(in.count, in.frames) : nullptr);
  auto to_sink = [&sink](const std::uint8_t* p, std::size_t n) { return sink(p, n); };

  std::uint64_t at = in.offset;
  std::uint64_t left = in.size;
  std::uint32_t frames_left = in.frames;
  while (left > 0) {
    const auto k = narrow_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
    if (!fp.read_at(at, raw.get(), k)) {
      fp.close();
      return false;
    }
    at += k;
    left -= k;
    // Bytes after the last whole frame are dropped.
    auto frames = narrow_cast<std::uint32_t>(k / frame_bytes);
    if (frames > frames_left) frames = frames_left;
    frames_left -= frames;
    const std::uint8_t* samples = raw.get();
    if (reduced) {
      resize(raw.get(), frames, in.hd, reduced.get());
      samples = reduced.get();
    }
    const bool more =
        conv ? conv->feed(samples, frames, to_sink) : in_pieces(samples, frames, sink);
    if (!more) {
      fp.close();
      return false;
    }
  }
  fp.close();
  return !conv || conv->finish(to_sink);
}

namespace {

// The raw bytes a SampleReader reads at once.
constexpr std::size_t kReaderBytes = std::size_t{1} << 17;

std::uint32_t frame_size(const WavInput& in) {
  return needs_resize(in.hd) ? std::uint32_t{in.hd.modus} * in.hd.byte_p_spl : 1;
}

// The most frames one slot reads: a run and its look-ahead when shrinking, one when growing.
std::uint64_t frames_per_slot(const WavInput& in) {
  if (!in.convert) return 1;
  return in.count < in.frames ? in.frames / in.count + 3 : 3;
}

}  // namespace

SampleReader::SampleReader(const WavInput& in)
    : in_(in),
      frame_bytes_(frame_size(in)),
      piece_(std::max<std::uint64_t>(1, kReaderBytes / frame_size(in) / frames_per_slot(in))),
      map_(in.convert ? new RateMap(in.count, in.frames) : nullptr),
      raw_(new std::uint8_t[kReaderBytes]),
      reduced_(needs_resize(in.hd) ? new std::uint8_t[kReaderBytes / frame_size(in)] : nullptr) {}

SampleReader::~SampleReader() = default;

bool SampleReader::usable(const WavInput& in) {
  return frames_per_slot(in) * frame_size(in) <= kReaderBytes;
}

bool SampleReader::read(InputFile& fp, std::uint64_t i0, std::uint64_t i1, std::uint8_t* out) {
  for (std::uint64_t a = i0; a < i1; a += piece_) {
    const std::uint64_t e = std::min(i1, a + piece_);
    const std::uint64_t f0 = map_ ? map_->window_begin(a) : a;
    const std::uint64_t f1 = map_ ? map_->window_end(e) : e;
    const auto frames = narrow_cast<std::size_t>(f1 - f0);
    if (!fp.read_at(in_.offset + f0 * frame_bytes_, raw_.get(), frames * frame_bytes_)) {
      return false;
    }
    const std::uint8_t* samples = raw_.get();
    if (reduced_) {
      resize(raw_.get(), static_cast<std::uint32_t>(frames), in_.hd, reduced_.get());
      samples = reduced_.get();
    }
    if (map_) {
      map_->render(a, e, samples, f0, frames, out + (a - i0));
    } else {
      std::copy(samples, samples + frames, out + (a - i0));
    }
  }
  return true;
}

}  // namespace voxmill
