#include "voxmill/wav.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "voxmill/bresenham.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/file_io.hpp"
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

WAV_HD get_wav_header(const std::uint8_t* b) {
  WAV_HD hd{};
  std::memcpy(hd.main_chunk, b + 0, 4);
  hd.main_length = bytes::get_u32le(b + 4);
  std::memcpy(hd.chunk_type, b + 8, 4);
  std::memcpy(hd.sub_chunk, b + 12, 4);
  hd.sub_length = bytes::get_u32le(b + 16);
  hd.format = bytes::get_u16le(b + 20);
  hd.modus = bytes::get_u16le(b + 22);
  hd.sample_fq = bytes::get_u32le(b + 24);
  hd.byte_p_sec = bytes::get_u32le(b + 28);
  hd.byte_p_spl = bytes::get_u16le(b + 32);
  hd.bit_p_spl = bytes::get_u16le(b + 34);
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

int out_of_memory(std::vector<std::uint8_t>& vdata) {
  vdata.clear();
  vdata.shrink_to_fit();
  console::print("\nOut of memory.");
  return kStatusFailed;
}

int cant_read(std::vector<std::uint8_t>& vdata, const char* src_name) {
  vdata.clear();
  console::print("\nCan't read \"%s\".", src_name);
  return kStatusFailed;
}

int cant_read(std::vector<std::uint8_t>& vdata, InputFile& fp) {
  fp.close();
  return cant_read(vdata, fp.path().c_str());
}

// The reduction works through the frames in chunks into a small buffer of its own and copies
// each chunk down into the area. Writing straight into the area it reads from would be safe
// (sample i lands at or before the bytes of frame i) but would keep the compiler from
// vectorising the inner loops.
constexpr std::uint32_t kChunk = 4096;

// The frame size is a constant of each instance, so each inner loop has a fixed stride; full
// chunks also have a fixed trip count, which lets the compiler vectorise them at -O2.
template <std::uint32_t kFrameBytes, typename Frame>
void reduce_frames(std::uint8_t* data, std::uint32_t frames, Frame frame) {
  std::uint8_t chunk[kChunk];
  std::uint32_t base = 0;
  for (; frames - base >= kChunk; base += kChunk) {
    const std::uint8_t* in = data + std::size_t{base} * kFrameBytes;
    for (std::uint32_t i = 0; i < kChunk; ++i) chunk[i] = frame(in + std::size_t{i} * kFrameBytes);
    std::memcpy(data + base, chunk, kChunk);
  }
  const std::uint32_t rest = frames - base;
  const std::uint8_t* in = data + std::size_t{base} * kFrameBytes;
  for (std::uint32_t i = 0; i < rest; ++i) chunk[i] = frame(in + std::size_t{i} * kFrameBytes);
  std::memcpy(data + base, chunk, rest);
}

std::int32_t s16le(const std::uint8_t* p) { return static_cast<std::int16_t>(bytes::get_u16le(p)); }

// A mean of signed 16-bit samples to the nearest unsigned 8-bit step; 0 (silence) gives 128.
std::uint8_t to_u8(std::int32_t mean) {
  const std::int32_t v = (mean + 32768 + 128) >> 8;
  return static_cast<std::uint8_t>(v < 255 ? v : 255);
}

}  // namespace

void resize(std::uint8_t* srcdata, std::uint32_t& srcsize, const WAV_HD& hd) {
  const std::uint32_t frames = srcsize / hd.modus / hd.byte_p_spl;
  if (hd.byte_p_spl == 1 && hd.modus == 1) {
    // Already one byte per frame.
  } else if (hd.byte_p_spl == 1) {
    reduce_frames<2>(srcdata, frames, [](const std::uint8_t* f) {
      return static_cast<std::uint8_t>((std::uint32_t{f[0]} + f[1]) / 2);
    });
  } else if (hd.modus == 1) {
    reduce_frames<2>(srcdata, frames, [](const std::uint8_t* f) { return to_u8(s16le(f)); });
  } else {
    // An arithmetic shift is the floor division by two, also for a negative sum.
    reduce_frames<4>(srcdata, frames,
                     [](const std::uint8_t* f) { return to_u8((s16le(f) + s16le(f + 2)) >> 1); });
  }
  srcsize = frames;
}

void WavBytes::copy(std::size_t at, std::uint8_t* dst, std::size_t n) const {
  if (at < kWavHeaderSize) {
    const std::size_t from_head = n < kWavHeaderSize - at ? n : kWavHeaderSize - at;
    std::memcpy(dst, head + at, from_head);
    dst += from_head;
    n -= from_head;
    at = kWavHeaderSize;
  }
  if (n > 0) std::memcpy(dst, rest + (at - kWavHeaderSize), n);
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
  hd.format = bytes::get_u16le(fmt + 0);
  hd.modus = bytes::get_u16le(fmt + 2);
  hd.sample_fq = bytes::get_u32le(fmt + 4);
  hd.byte_p_sec = bytes::get_u32le(fmt + 8);
  hd.byte_p_spl = bytes::get_u16le(fmt + 12);
  hd.bit_p_spl = bytes::get_u16le(fmt + 14);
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

struct Chunk {
  char id[4];
  std::uint32_t size;
  std::size_t body;  // offset of the first byte after the chunk header
};

// The chunk whose header starts at `at`, or false when the header does not fit in the file.
bool chunk_at(const WavBytes& file, std::size_t at, Chunk& c) {
  if (at > file.size() || file.size() - at < 8) return false;
  std::uint8_t h[8];
  file.copy(at, h, sizeof h);
  std::memcpy(c.id, h, 4);
  c.size = bytes::get_u32le(h + 4);
  c.body = at + 8;
  return true;
}

// The walk over the chunks of a RIFF/WAVE file; false for anything not well-formed.
bool walk_chunks(const WavBytes& file, WavArea& area) {
  bool have_fmt = false;
  std::size_t at = 12;
  Chunk c{};
  while (chunk_at(file, at, c)) {
    const std::size_t left = file.size() - c.body;
    if (std::memcmp(c.id, "data", 4) == 0) {
      if (!have_fmt) return false;
      area.hd.data_length = c.size;
      area.offset = c.body;
      // A recorder that never finished its header leaves 0 here, or a length it did not reach.
      area.size = c.size == 0 || c.size > left ? left : c.size;
      return true;
    }
    if (c.size > left) return false;
    if (std::memcmp(c.id, "fmt ", 4) == 0 && !have_fmt) {
      if (c.size < kMinFmtSize) return false;
      std::uint8_t fmt[kExtensibleFmtSize];
      const std::size_t n = c.size < sizeof fmt ? c.size : sizeof fmt;
      file.copy(c.body, fmt, n);
      take_format_block(fmt, c.size, area.hd);
      area.hd.sub_length = c.size;
      have_fmt = true;
    }
    // A size of up to 2^32 - 1 plus its pad byte stays far inside std::size_t.
    at = c.body + c.size + (c.size & 1);
  }
  return false;
}

// The fields of the fixed header, as the loader reads them.
WAV_HD fixed_fields(const std::uint8_t* head) {
  WAV_HD hd = get_wav_header(head);
  take_frame_size(hd);
  return hd;
}

}  // namespace

WavArea locate_samples(const WavBytes& file) {
  WavArea area{get_wav_header(file.head), kWavHeaderSize, file.rest_size};
  if (is_riff_wave(file.head) && walk_chunks(file, area)) {
    take_frame_size(area.hd);
    return area;
  }
  return WavArea{fixed_fields(file.head), kWavHeaderSize, file.rest_size};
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

int convert_samples(const WAV_HD& hd, std::uint8_t* area, std::uint32_t srcsize,
                    std::vector<std::uint8_t>& vdata) {
  vdata.clear();
  if (needs_resize(hd)) resize(area, srcsize, hd);
  try {
    if (keeps_rate(hd)) {
      console::print("\nResampling not meaningful.");
      vdata.assign(area, area + srcsize);
      return kStatusOk;
    }
    if (srcsize == 0) return kStatusOk;
    if (hd.sample_fq < kMinSampleFq) {
      console::print("\nWAV sample rate (%u) below %u Hz", hd.sample_fq, kMinSampleFq);
      return kStatusOk;
    }
    // The rate enters in whole tens: 11025 Hz gives 960 to 1102. The product is formed in 64
    // bits; a 32-bit one overflows from about 4.5 million source samples on.
    const std::uint64_t wide = std::uint64_t{srcsize} * 960 / (hd.sample_fq / 10);
    if (wide >= kMaxSamples) {
      console::print("\nResampling from %u Hz to 9600 Hz would give too many Bytes (%llu)",
                     hd.sample_fq, static_cast<unsigned long long>(wide));
      return kStatusOk;
    }
    const auto dstsize = static_cast<std::uint32_t>(wide);
    if (dstsize == 0) return kStatusOk;
    vdata.resize(dstsize);
    console::print("\nResampling from %u Hz to 9600 Hz (%u Bytes to %u Bytes)", hd.sample_fq,
                   srcsize, dstsize);
    bresenham(vdata.data(), dstsize, area, srcsize);
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return out_of_memory(vdata);
  }
}

int load_wav(const std::uint8_t* file, std::size_t size, std::vector<std::uint8_t>& vdata,
             const char* src_name) {
  vdata.clear();
  if (size < kWavHeaderSize) {
    console::print("\nWAV file too small");
    return kStatusOk;
  }
  const WavArea found =
      locate_samples(WavBytes{file, file + kWavHeaderSize, size - kWavHeaderSize});
  if (!check_wav_header(found.hd)) return kStatusOk;
  if (found.size == 0) return kStatusOk;
  if (size - kWavHeaderSize > UINT32_MAX) return cant_read(vdata, src_name);
  std::unique_ptr<std::uint8_t[]> area;
  try {
    area.reset(new std::uint8_t[found.size]);
  } catch (const std::bad_alloc&) {
    return out_of_memory(vdata);
  }
  std::memcpy(area.get(), file + found.offset, found.size);
  return convert_samples(found.hd, area.get(), static_cast<std::uint32_t>(found.size), vdata);
}

namespace {

// The sample area of a file whose samples need neither reduction nor rate conversion: read
// straight into the result instead of being held twice, then cut to the samples.
int read_unconverted(std::vector<std::uint8_t>& vdata, InputFile& fp, const std::uint8_t* header,
                     std::uint32_t rest_size) {
  try {
    vdata.resize(rest_size);
  } catch (const std::bad_alloc&) {
    fp.close();
    return out_of_memory(vdata);
  }
  if (!fp.read_exact(vdata.data(), rest_size)) return cant_read(vdata, fp);
  fp.close();
  const WavArea found = locate_samples(WavBytes{header, vdata.data(), rest_size});
  if (found.size == 0) {
    vdata.clear();
    return kStatusOk;
  }
  // A chunk before the samples moves them down; after them, cuts them short.
  vdata.erase(vdata.begin(),
              vdata.begin() + static_cast<std::ptrdiff_t>(found.offset - kWavHeaderSize));
  vdata.resize(found.size);
  console::print("\nResampling not meaningful.");
  return kStatusOk;
}

}  // namespace

int resample(std::vector<std::uint8_t>& vdata, InputFile& fp) {
  vdata.clear();
  // Only a regular file has a length to trust, and sizes are 32-bit.
  if (!fp.is_regular()) return cant_read(vdata, fp);
  const std::uint64_t length = fp.length();
  if (length > UINT32_MAX) return cant_read(vdata, fp);
  if (length < kWavHeaderSize) {
    fp.close();
    console::print("\nWAV file too small");
    return kStatusOk;
  }
  std::uint8_t header[kWavHeaderSize];
  if (!fp.read_exact(header, sizeof header)) return cant_read(vdata, fp);
  const auto rest_size = static_cast<std::uint32_t>(length - kWavHeaderSize);
  // Where the header alone settles the fields, a refused file is refused before the rest of it
  // is read, and the one layout that needs no conversion is read straight into the result.
  const bool settled = header_settles_fields(header);
  if (settled) {
    const WAV_HD hd = fixed_fields(header);
    if (!check_wav_header(hd) || rest_size == 0) {
      fp.close();
      return kStatusOk;
    }
    if (!needs_resize(hd) && keeps_rate(hd)) return read_unconverted(vdata, fp, header, rest_size);
  }

  // Read once into a block that is not cleared first; the read fills all of it or fails. It is
  // a sample block, so that a long recording lands in large pages: filling fresh memory 4 KiB
  // page by page costs more than the reading itself.
  SampleBuffer area;
  try {
    area.resize(rest_size);
  } catch (const std::bad_alloc&) {
    fp.close();
    return out_of_memory(vdata);
  }
  if (!fp.read_exact(area.data(), rest_size)) return cant_read(vdata, fp);
  fp.close();
  const WavArea found = locate_samples(WavBytes{header, area.data(), rest_size});
  if (!settled && !check_wav_header(found.hd)) return kStatusOk;
  if (found.size == 0) return kStatusOk;
  return convert_samples(found.hd, area.data() + (found.offset - kWavHeaderSize),
                         static_cast<std::uint32_t>(found.size), vdata);
}

}  // namespace voxmill
