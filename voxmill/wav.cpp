#include "voxmill/wav.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "voxmill/bresenham.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/messages.hpp"
#include "voxmill/status.hpp"

namespace voxmill {

WAV_HD initial_wav() {
  WAV_HD hd{};
  std::memcpy(hd.main_chunk, "RIFF", 4);
  hd.main_length = 0;
  std::memcpy(hd.chunk_type, "WAVE", 4);
  std::memcpy(hd.sub_chunk, "fmt ", 4);
  hd.sub_length = 16;
  hd.format = 1;
  hd.modus = 1;
  hd.sample_fq = 9600;
  hd.byte_p_sec = 9600;
  hd.byte_p_spl = 1;
  hd.bit_p_spl = 8;
  std::memcpy(hd.data_chunk, "data", 4);
  hd.data_length = 0;
  return hd;
}

WAV_HD wav = initial_wav();

void reset_wav() { wav = initial_wav(); }

namespace {

// The six fields of a format block, from its first 16 bytes: at offset 20 of the fixed header,
// or at the start of a "fmt " chunk's data.
void get_format_fields(const std::uint8_t* fmt, WAV_HD& hd) {
  hd.format = bytes::get_u16le(fmt + 0);
  hd.modus = bytes::get_u16le(fmt + 2);
  hd.sample_fq = bytes::get_u32le(fmt + 4);
  hd.byte_p_sec = bytes::get_u32le(fmt + 8);
  hd.byte_p_spl = bytes::get_u16le(fmt + 12);
  hd.bit_p_spl = bytes::get_u16le(fmt + 14);
}

}  // namespace

WAV_HD get_wav_header(const std::uint8_t* b) {
  WAV_HD hd{};
  std::memcpy(hd.main_chunk, b + 0, 4);
  hd.main_length = bytes::get_u32le(b + 4);
  std::memcpy(hd.chunk_type, b + 8, 4);
  std::memcpy(hd.sub_chunk, b + 12, 4);
  hd.sub_length = bytes::get_u32le(b + 16);
  get_format_fields(b + 20, hd);
  std::memcpy(hd.data_chunk, b + 36, 4);
  hd.data_length = bytes::get_u32le(b + 40);
  return hd;
}

void put_wav_header(const WAV_HD& hd, std::uint8_t* b) {
  std::memcpy(b + 0, hd.main_chunk, 4);
  bytes::put_u32le(b + 4, hd.main_length);
  std::memcpy(b + 8, hd.chunk_type, 4);
  std::memcpy(b + 12, hd.sub_chunk, 4);
  bytes::put_u32le(b + 16, hd.sub_length);
  bytes::put_u16le(b + 20, hd.format);
  bytes::put_u16le(b + 22, hd.modus);
  bytes::put_u32le(b + 24, hd.sample_fq);
  bytes::put_u32le(b + 28, hd.byte_p_sec);
  bytes::put_u16le(b + 32, hd.byte_p_spl);
  bytes::put_u16le(b + 34, hd.bit_p_spl);
  std::memcpy(b + 36, hd.data_chunk, 4);
  bytes::put_u32le(b + 40, hd.data_length);
}

namespace {

// Mono 8-bit data (also when it says 16 bits per sample, which the reduction would copy
// unchanged) is already in the encoder's form.
bool needs_resize(const WAV_HD& hd) {
  return !(hd.modus == 1 && hd.byte_p_spl == 1 && hd.bit_p_spl == 8);
}

// Every rate from 9600 to 9699 Hz passes unconverted.
bool keeps_rate(const WAV_HD& hd) { return hd.sample_fq / 100 == 96; }

int cant_read(InputFile& fp) {
  fp.close();
  console::print(kCantRead, fp.path().c_str());
  return kStatusFailed;
}

int refused(InputFile& fp) {
  fp.close();
  return kStatusRefused;
}

// The reduction works through the frames in chunks into a small buffer of its own; full chunks
// have a fixed trip count and each instance a fixed stride, which lets the compiler vectorise
// the inner loops at -O2.
constexpr std::uint32_t kChunk = 4096;

template <std::uint32_t kFrameBytes, typename Frame>
void reduce_frames(const std::uint8_t* data, std::uint32_t frames, std::uint8_t* dst, Frame frame) {
  std::uint32_t base = 0;
  for (; frames - base >= kChunk; base += kChunk) {
    const std::uint8_t* in = data + std::size_t{base} * kFrameBytes;
    std::uint8_t* out = dst + base;
    for (std::uint32_t i = 0; i < kChunk; ++i) out[i] = frame(in + std::size_t{i} * kFrameBytes);
  }
  const std::uint32_t rest = frames - base;
  const std::uint8_t* in = data + std::size_t{base} * kFrameBytes;
  for (std::uint32_t i = 0; i < rest; ++i) dst[base + i] = frame(in + std::size_t{i} * kFrameBytes);
}

std::int32_t s16le(const std::uint8_t* p) { return static_cast<std::int16_t>(bytes::get_u16le(p)); }

// A mean of signed 16-bit samples to the nearest unsigned 8-bit step; 0 (silence) gives 128.
std::uint8_t to_u8(std::int32_t mean) {
  const std::int32_t v = (mean + 32768 + 128) >> 8;
  return static_cast<std::uint8_t>(v < 255 ? v : 255);
}

}  // namespace

void resize(const std::uint8_t* srcdata, std::uint32_t frames, const WAV_HD& hd,
            std::uint8_t* dst) {
  if (hd.byte_p_spl == 1 && hd.modus == 1) {
    std::memcpy(dst, srcdata, frames);
  } else if (hd.byte_p_spl == 1) {
    reduce_frames<2>(srcdata, frames, dst, [](const std::uint8_t* f) {
      return static_cast<std::uint8_t>((std::uint32_t{f[0]} + f[1]) / 2);
    });
  } else if (hd.modus == 1) {
    reduce_frames<2>(srcdata, frames, dst, [](const std::uint8_t* f) { return to_u8(s16le(f)); });
  } else {
    // An arithmetic shift is the floor division by two, also for a negative sum.
    reduce_frames<4>(srcdata, frames, dst,
                     [](const std::uint8_t* f) { return to_u8((s16le(f) + s16le(f + 2)) >> 1); });
  }
}

namespace {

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
      const std::size_t from_head =
          n < kWavHeaderSize - at ? n : static_cast<std::size_t>(kWavHeaderSize - at);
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

}  // namespace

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

bool header_settles_fields(const std::uint8_t* head) {
  if (!is_riff_wave(head)) return true;
  return std::memcmp(head + 12, "fmt ", 4) == 0 && bytes::get_u16le(head + 20) != kFormatExtensible;
}

bool check_wav_header(const WAV_HD& hd) {
  if (hd.modus != 1 && hd.modus != 2) {
    console::print("\nWAV modus (%hu) not 1 (MONO) or 2 (STEREO)", hd.modus);
    return false;
  }
  if (hd.byte_p_spl != 1 && hd.byte_p_spl != 2) {
    console::print("\nWAV bytes per sample (%hu) not 1 (8-Bit) or 2 (16-Bit)", hd.byte_p_spl);
    return false;
  }
  if (hd.bit_p_spl != 8 && hd.bit_p_spl != 16) {
    console::print("\nWAV bits per sample (%hu) not 8 or 16", hd.bit_p_spl);
    return false;
  }
  if (hd.format != 1) {
    console::print("\nWAV format (%hu) not 1 (PCM)", hd.format);
    return false;
  }
  return true;
}

int open_wav(InputFile& fp, WavInput& in) {
  in = WavInput{};
  // Only a regular file has a length to trust, and sizes are 32-bit.
  if (!fp.is_regular()) return cant_read(fp);
  const std::uint64_t length = fp.length();
  if (length > UINT32_MAX) return cant_read(fp);
  if (length < kWavHeaderSize) {
    fp.close();
    console::print("\nWAV file too small");
    return kStatusRefused;
  }
  std::uint8_t header[kWavHeaderSize];
  if (!fp.read_at(0, header, sizeof header)) return cant_read(fp);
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
  if (keeps_rate(hd)) {
    console::print("\nResampling not meaningful.");
    in.count = in.frames;
    if (in.count == 0) return refused(fp);
    return kStatusOk;
  }
  if (in.frames == 0) return refused(fp);
  if (hd.sample_fq < kMinSampleFq) {
    console::print("\nWAV sample rate (%u) below %u Hz", hd.sample_fq, kMinSampleFq);
    return refused(fp);
  }
  // The rate enters in whole tens: 11025 Hz gives 960 to 1102. The product is formed in 64
  // bits; a 32-bit one overflows from about 4.5 million source samples on.
  const std::uint64_t wide = std::uint64_t{in.frames} * 960 / (hd.sample_fq / 10);
  if (wide >= kMaxSamples) {
    console::print("\nResampling from %u Hz to 9600 Hz would give too many Bytes (%llu)",
                   hd.sample_fq, static_cast<unsigned long long>(wide));
    return refused(fp);
  }
  if (wide == 0) return refused(fp);
  in.count = static_cast<std::uint32_t>(wide);
  in.convert = true;
  console::print("\nResampling from %u Hz to 9600 Hz (%u Bytes to %u Bytes)", hd.sample_fq,
                 in.frames, in.count);
  return kStatusOk;
}

namespace {

// The sample area is read in chunks of this many bytes: a multiple of every frame size, so
// that only the last chunk can end inside a frame.
constexpr std::size_t kReadChunk = std::size_t{1} << 18;

// Hands `n` samples to `sink` in pieces of at most Bresenham::kPiece.
bool in_pieces(const std::uint8_t* p, std::size_t n, const Sink& sink) {
  while (n > 0) {
    const std::size_t k = n < Bresenham::kPiece ? n : Bresenham::kPiece;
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
    const std::size_t k = left < kReadChunk ? static_cast<std::size_t>(left) : kReadChunk;
    if (!fp.read_at(at, raw.get(), k)) {
      fp.close();
      return false;
    }
    at += k;
    left -= k;
    // Bytes after the last whole frame are dropped.
    std::uint32_t frames = static_cast<std::uint32_t>(k / frame_bytes);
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

}  // namespace voxmill
