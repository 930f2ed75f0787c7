// The loader of WAV sources: the chunk walk, the header checks with their messages, and the
// stream of samples reduced and converted to 9600 Hz.
#include "wav_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bresenham.hpp"
#include "bytes.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "narrow_cast.hpp"
#include "reduce.hpp"
#include "status.hpp"

namespace voxmill {

namespace {

// WAVE_FORMAT_EXTENSIBLE: the format block names the real format in a sub-format GUID.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// What the loader takes from a WAV file: the fields it checks and reduces by, and where the
// sample area lies (`offset` from the start of the file, `size` bytes; offset >= 44).
struct WavArea {
  WAV_HD hd;
  std::uint64_t offset;
  std::uint64_t size;
};

// Every rate from 9600 to 9699 Hz passes unconverted.
bool keeps_rate(const WAV_HD& hd) { return hd.sample_fq / 100 == 96; }

int refused(InputFile& fp) {
  fp.close();
  return kStatusRefused;
}

// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71, as it is stored.
constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The extensible block: the 16 bytes of the plain one, then the size of the extension (2),
// the valid bits (2), the channel mask (4) and the sub-format (16).
constexpr std::size_t kSubFormatAt = 24;
constexpr std::size_t kExtensibleFmtSize = kSubFormatAt + 16;
constexpr std::size_t kMinFmtSize = 16;

bool is_riff_wave(const std::uint8_t* head) {
  return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

// The fields of a format block of `size` bytes (at least 16) into `hd`.
void take_format_block(const std::uint8_t* fmt, std::size_t size, WAV_HD& hd) {
  get_format_fields(fmt, hd);
  if (hd.format == kFormatExtensible && size >= kExtensibleFmtSize &&
      std::memcmp(fmt + kSubFormatAt, kPcmSubFormat, sizeof kPcmSubFormat) == 0) {
    hd.format = 1;
  }
}

// Standard WAV files store the block alignment at offset 32, the size of a whole frame. For
// stereo that is twice the sample size, which the per-channel reading would refuse (4 with 16
// bits) or misread (2 with 8 bits read as two 16-bit channels); every other value keeps the
// per-channel meaning, and mono is the same either way.
void take_frame_size(WAV_HD& hd) {
  if (hd.modus == 2 && (hd.bit_p_spl == 8 || hd.bit_p_spl == 16) &&
      hd.byte_p_spl == hd.bit_p_spl / 4) {
    hd.byte_p_spl = static_cast<std::uint16_t>(hd.byte_p_spl / 2);
  }
}

// The bytes of the file as the walk sees them: the header it holds, the rest from the source.
struct WavFile {
  InputFile& src;
  const std::uint8_t* head;
  std::uint64_t size;

  // Copies `n` bytes from offset `at` (at + n <= size) to `dst`; false when the source fails.
  bool copy(std::uint64_t at, std::uint8_t* dst, std::size_t n) const {
    if (at < kWavHeaderSize) {
      const auto from_head =
          narrow_cast<std::size_t>(std::min<std::uint64_t>(n, kWavHeaderSize - at));
      std::memcpy(dst, head + at, from_head);
      dst += from_head;
      n -= from_head;
      at = kWavHeaderSize;
    }
    return n == 0 || src.read_at(at, dst, n);
  }
};

struct Chunk {
  char id[4];
  std::uint32_t size;
  std::uint64_t body;  // offset of the first byte after the chunk header
};

enum class Walk { kFound, kMalformed, kUnreadable };

// The chunk whose header starts at `at`, or kMalformed when the header does not fit in the file.
Walk chunk_at(const WavFile& file, std::uint64_t at, Chunk& c) {
  if (at > file.size || file.size - at < 8) return Walk::kMalformed;
  std::uint8_t h[8];
  if (!file.copy(at, h, sizeof h)) return Walk::kUnreadable;
  std::memcpy(c.id, h, 4);
  c.size = bytes::get_u32le(h + 4);
  c.body = at + 8;
  return Walk::kFound;
}

// The walk over the chunks of a RIFF/WAVE file; kMalformed for anything not well-formed.
Walk walk_chunks(const WavFile& file, WavArea& area) {
  bool have_fmt = false;
  std::uint64_t at = 12;
  Chunk c{};
  for (;;) {
    const Walk got = chunk_at(file, at, c);
    if (got != Walk::kFound) return got;
    const std::uint64_t left = file.size - c.body;
    if (std::memcmp(c.id, "data", 4) == 0) {
      if (!have_fmt) return Walk::kMalformed;
      area.hd.data_length = c.size;
      area.offset = c.body;
      // A recorder that never finished its header leaves 0 here, or a length it did not reach.
      area.size = c.size == 0 || c.size > left ? left : c.size;
      return Walk::kFound;
    }
    if (c.size > left) return Walk::kMalformed;
    if (std::memcmp(c.id, "fmt ", 4) == 0 && !have_fmt) {
      if (c.size < kMinFmtSize) return Walk::kMalformed;
      std::uint8_t fmt[kExtensibleFmtSize];
      const std::size_t n = c.size < sizeof fmt ? c.size : sizeof fmt;
      if (!file.copy(c.body, fmt, n)) return Walk::kUnreadable;
      take_format_block(fmt, c.size, area.hd);
      area.hd.sub_length = c.size;
      have_fmt = true;
    }
    // A size of up to 2^32 - 1 plus its pad byte stays far inside 64 bits.
    at = c.body + c.size + (c.size & 1);
  }
}

// The fields of the fixed header, as the loader reads them.
WAV_HD fixed_fields(const std::uint8_t* head) {
  WAV_HD hd = get_wav_header(head);
  take_frame_size(hd);
  return hd;
}

// Finds the header fields and the sample area of a file of at least 44 bytes whose first 44
// bytes are `head`, reading the chunk headers it needs from `src`. False when `src` cannot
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
//
// Either way, an extensible format block whose sub-format is PCM counts as format 1 (any other
// keeps 65534), and a stereo header whose `byte_p_spl` is the size of a whole frame (2 with 8
// bits, 4 with 16) has it replaced by the size of one channel's sample.
bool locate_samples(InputFile& src, const std::uint8_t* head, WavArea& area) {
  const WavFile file{src, head, src.length()};
  const std::uint64_t rest = file.size - kWavHeaderSize;
  area = WavArea{get_wav_header(head), kWavHeaderSize, rest};
  if (is_riff_wave(head)) {
    switch (walk_chunks(file, area)) {
      case Walk::kFound:
        take_frame_size(area.hd);
        return true;
      case Walk::kUnreadable:
        return false;
      case Walk::kMalformed:
        break;
    }
  }
  area = WavArea{fixed_fields(head), kWavHeaderSize, rest};
  return true;
}

// True when the first 44 bytes alone settle the fields that locate_samples takes, whatever
// follows: the file is not a RIFF/WAVE one, or its first chunk is the format block and the
// format is not the extensible one. The loader then checks them before it reads further.
bool header_settles_fields(const std::uint8_t* head) {
  if (!is_riff_wave(head)) return true;
  return std::memcmp(head + 12, "fmt ", 4) == 0 && bytes::get_u16le(head + 20) != kFormatExtensible;
}

// The header checks in their order: `modus`, `byte_p_spl`, `bit_p_spl`, `format`, on fields as
// locate_samples gives them. Prints the message of the first that fails and returns false; true
// when all four pass.
bool check_wav_header(const WAV_HD& hd) {
  if (hd.modus != 1 && hd.modus != 2) {
    console::print(kBadModus, hd.modus);
    return false;
  }
  if (hd.byte_p_spl != 1 && hd.byte_p_spl != 2) {
    console::print(kBadBytesPerSample, hd.byte_p_spl);
    return false;
  }
  if (hd.bit_p_spl != 8 && hd.bit_p_spl != 16) {
    console::print(kBadBitsPerSample, hd.bit_p_spl);
    return false;
  }
  if (hd.format != 1) {
    console::print(kBadFormat, hd.format);
    return false;
  }
  return true;
}

}  // namespace

bool find_wav_fields(InputFile& fp, WavInput& in) {
  in = WavInput{};
  std::uint8_t header[kWavHeaderSize];
  if (!fp.is_regular() || fp.length() < kWavHeaderSize || fp.length() > UINT32_MAX ||
      !fp.read_at(0, header, sizeof header)) {
    return false;
  }
  WavArea found{};
  if (!locate_samples(fp, header, found)) return false;
  in.hd = found.hd;
  in.offset = found.offset;
  in.size = static_cast<std::uint32_t>(found.size);
  return true;
}

int open_wav(InputFile& fp, WavInput& in, bool exact) {
  in = WavInput{};
  std::uint8_t header[kWavHeaderSize];
  std::uint64_t length = 0;
  const int status = read_source_header(fp, header, sizeof header, kWavTooSmall, length);
  if (status != kStatusOk) return status;
  // Where the header alone settles the fields, a refused file is refused before anything
  // behind the header is read.
  const bool settled = header_settles_fields(header);
  if (settled && (!check_wav_header(fixed_fields(header)) || length == kWavHeaderSize)) {
    return refused(fp);
  }
  WavArea found{};
  if (!locate_samples(fp, header, found)) return cant_read(fp);
  if (!settled && !check_wav_header(found.hd)) return refused(fp);
  if (found.size == 0) return refused(fp);

  const WAV_HD& hd = found.hd;
  in.hd = hd;
  in.offset = found.offset;
  in.size = static_cast<std::uint32_t>(found.size);
  in.frames = needs_resize(hd) ? in.size / hd.modus / hd.byte_p_spl : in.size;
  if (exact ? hd.sample_fq == 9600 : keeps_rate(hd)) {
    console::print("%s", kRateKept);
    in.count = in.frames;
    if (in.count == 0) return refused(fp);
    return kStatusOk;
  }
  if (in.frames == 0) return refused(fp);
  if (hd.sample_fq < kMinSampleFq) {
    console::print(kRateTooLow, hd.sample_fq, kMinSampleFq);
    return refused(fp);
  }
  // The rate enters in whole tens: 11025 Hz gives 960 to 1102. The product is formed in 64
  // bits; a 32-bit one overflows from about 4.5 million source samples on.
  const std::uint64_t wide = exact ? std::uint64_t{in.frames} * 9600 / hd.sample_fq
                                   : std::uint64_t{in.frames} * 960 / (hd.sample_fq / 10);
  if (wide >= kMaxSamples) {
    console::print(kTooManyTo9600, hd.sample_fq, static_cast<unsigned long long>(wide));
    return refused(fp);
  }
  if (wide == 0) return refused(fp);
  in.count = static_cast<std::uint32_t>(wide);
  in.convert = true;
  console::print(kResamplingTo9600, hd.sample_fq, in.frames, in.count);
  return kStatusOk;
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
