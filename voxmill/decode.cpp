#include "voxmill/decode.hpp"

#include <memory>
#include <new>

#include "common/console.hpp"
#include "voxmill/bresenham.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/messages.hpp"
#include "voxmill/names.hpp"
#include "voxmill/relay.hpp"
#include "voxmill/status.hpp"
#include "voxmill/wav.hpp"
#include "voxmill/zvd.hpp"

namespace voxmill {

namespace {

constexpr std::uint32_t kCodeRate = 9600;

// Code bytes are read in chunks of this many: whole groups of three bytes, so that only the
// last chunk can end inside one; 3-bit codes then make at most 8 / 3 as many codes.
constexpr std::size_t kCodeBytes = std::size_t{3} << 12;
constexpr std::size_t kMaxCodes = kCodeBytes * 4;
static_assert(kMaxCodes <= Relay::kPiece);

// Voice files of at least this many code bytes are decoded with a second thread.
constexpr std::uint32_t kRelayFrom = std::uint32_t{2} << 20;

bool comp_supported(std::uint16_t comp) { return comp == 1 || comp == 2; }

int cant_read(InputFile& fp) {
  fp.close();
  console::print(kCantRead, fp.path().c_str());
  return kStatusFailed;
}

// What the streaming ended with.
enum class Stream { kDone, kShortSource, kWriteFailed };

// Streams the `size` code bytes from offset 16 of `fp` through the decoder (started) and, unless
// the rate stays, the converter to `dstsize` samples, into `out`.
Stream decode_stream(InputFile& fp, std::uint32_t size, std::uint64_t n, std::uint32_t freq,
                     std::uint32_t dstsize, OutputFile& out) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kCodeBytes]);
  std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[kMaxCodes]);
  std::unique_ptr<std::uint8_t[]> samples(new std::uint8_t[kMaxCodes]);
  std::unique_ptr<Bresenham> conv;
  if (freq != kCodeRate && n > 0) conv.reset(new Bresenham(dstsize, static_cast<std::uint32_t>(n)));
  auto write = [&out](const std::uint8_t* p, std::size_t k) { return out.write(p, k); };
  auto convert = [&](const std::uint8_t* p, std::size_t k) {
    return conv ? conv->feed(p, k, write) : write(p, k);
  };
  // A long voice file is read, cut and decoded in this thread while the rate conversion and the
  // output run in a second one; a short one is not worth a thread.
  Relay relay;
  const bool relayed = size >= kRelayFrom && relay.start(convert);
  auto hand_on = [&](const std::uint8_t* p, std::size_t k) {
    return relayed ? relay.push(p, k) : convert(p, k);
  };

  std::uint64_t at = kZvdHeaderSize;
  std::uint32_t left = size;
  while (left > 0) {
    const std::size_t k = left < kCodeBytes ? left : kCodeBytes;
    if (!fp.read_at(at, bytes.get(), k)) {
      if (relayed) relay.finish();
      return Stream::kShortSource;
    }
    at += k;
    left -= static_cast<std::uint32_t>(k);
    const std::size_t count = cut_codes(CompBit, bytes.get(), k, codes.get());
    to_wav_block(codes.get(), count, samples.get());
    if (!hand_on(samples.get(), count)) break;
  }
  if (relayed && !relay.finish()) return Stream::kWriteFailed;
  if (left > 0 || (conv && !conv->finish(write))) return Stream::kWriteFailed;
  return Stream::kDone;
}

}  // namespace

std::uint64_t code_count(std::uint8_t comp, std::uint32_t size) {
  if (comp == 1) return std::uint64_t{4} * size;
  static constexpr std::uint64_t kLastGroup[3] = {0, 2, 5};
  return std::uint64_t{8} * (size / 3) + kLastGroup[size % 3];
}

std::size_t cut_codes(std::uint8_t comp, const std::uint8_t* data, std::size_t size,
                      std::uint8_t* codes) {
  if (comp == 1) {
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint8_t b = data[j];
      codes[4 * j + 0] = static_cast<std::uint8_t>(b >> 6);
      codes[4 * j + 1] = static_cast<std::uint8_t>((b >> 4) & 3);
      codes[4 * j + 2] = static_cast<std::uint8_t>((b >> 2) & 3);
      codes[4 * j + 3] = static_cast<std::uint8_t>(b & 3);
    }
    return 4 * size;
  }
  // Three bytes hold eight 3-bit codes, most significant bit first.
  std::size_t count = 0;
  std::size_t j = 0;
  for (; j + 3 <= size; j += 3) {
    const std::uint32_t w =
        (std::uint32_t{data[j]} << 16) | (std::uint32_t{data[j + 1]} << 8) | data[j + 2];
    for (int k = 0; k < 8; ++k)
      codes[count + k] = static_cast<std::uint8_t>((w >> (21 - 3 * k)) & 7);
    count += 8;
  }
  if (j < size) {
    // A last group of one or two bytes: only the codes whose bits are all present (two or
    // five); the byte after the data is never read.
    const std::size_t left = size - j;
    std::uint32_t w = std::uint32_t{data[j]} << 16;
    if (left == 2) w |= std::uint32_t{data[j + 1]} << 8;
    const int whole = left == 1 ? 2 : 5;
    for (int k = 0; k < whole; ++k)
      codes[count + k] = static_cast<std::uint8_t>((w >> (21 - 3 * k)) & 7);
    count += static_cast<std::size_t>(whole);
  }
  return count;
}

bool count_fits(std::uint64_t n, std::uint32_t freq) {
  return n <= (freq == kCodeRate ? kMaxWavSamples : kMaxDecodedSamples);
}

bool output_count(std::uint64_t n, std::uint32_t freq, std::uint32_t& dstsize) {
  // n is tested first so that the product below stays inside 64 bits.
  bool usable = freq != 0 && count_fits(n, freq);
  std::uint64_t count = 0;
  if (usable) {
    count = freq == kCodeRate ? n : n * freq / kCodeRate;
    usable = count <= kMaxWavSamples && (count > 0 || n == 0);
  }
  if (!usable) {
    console::print("\nOutput rate %u Hz not usable for %llu samples", freq,
                   static_cast<unsigned long long>(n));
    return false;
  }
  dstsize = static_cast<std::uint32_t>(count);
  return true;
}

int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out) {
  // Only a regular file has a length to trust, and sizes are 32-bit.
  if (!fp.is_regular()) return cant_read(fp);
  const std::uint64_t length = fp.length();
  if (length > UINT32_MAX) return cant_read(fp);
  if (length < kZvdHeaderSize) {
    fp.close();
    console::print(" to NOTHING, because the file is too short for a voice file header");
    return kStatusRefused;
  }
  std::uint8_t header[kZvdHeaderSize];
  if (!fp.read_at(0, header, sizeof header)) return cant_read(fp);
  zvd = get_zvd_header(header);
  const auto size = static_cast<std::uint32_t>(length - kZvdHeaderSize);
  if (!comp_supported(zvd.comp)) {
    fp.close();
    console::print(" to NOTHING, because Compression %hu is NOT supported", zvd.comp);
    return kStatusRefused;
  }

  start_codec(static_cast<std::uint8_t>(zvd.comp));
  // Everything that can refuse the count or the rate is known from the size, so nothing is
  // created for it and no code is read.
  const std::uint64_t n = code_count(CompBit, size);
  if (!count_fits(n, freq)) {
    fp.close();
    console::print(" to NOTHING, because %llu samples are too many",
                   static_cast<unsigned long long>(n));
    return kStatusRefused;
  }
  const bool to_stdout = is_standard_stream(fn);
  if (!to_stdout) make_ext(fn, kWavExt);
  console::print(kTo, fn.c_str());
  std::uint32_t dstsize = 0;
  if (!output_count(n, freq, dstsize)) {
    fp.close();
    return kStatusUsage;
  }

  if (to_stdout) {
    out.open_standard_output();
  } else if (!out.create(fn, &fp)) {
    fp.close();
    console::print(kCantOpen, fn.c_str());
    return kStatusCantCreate;
  }
  wav.sample_fq = freq;
  wav.byte_p_sec = freq;
  // The output count is known before a sample is written, so the header goes out with its
  // final lengths: a pipe, which cannot seek back, gets them right too.
  WAV_HD hd = wav;
  hd.main_length = dstsize + 36;
  hd.data_length = dstsize;
  std::uint8_t wav_header[kWavHeaderSize];
  put_wav_header(hd, wav_header);
  out.write(wav_header, sizeof wav_header);
  if (freq != kCodeRate && n > 0) {
    console::print("\nResampling from 9600 Hz to %u Hz (%u Bytes to %u Bytes)", wav.sample_fq,
                   static_cast<std::uint32_t>(n), dstsize);
  }

  Stream result = Stream::kDone;
  try {
    result = decode_stream(fp, size, n, freq, dstsize, out);
  } catch (const std::bad_alloc&) {
    fp.close();
    out.discard();
    console::print("%s", kOutOfMemory);
    return kStatusFailed;
  }
  if (result == Stream::kShortSource) {
    out.discard();
    return cant_read(fp);
  }
  fp.close();
  // In a file the lengths are filled in again from where the samples ended: main_length
  // first, then data_length.
  if (out.seekable()) {
    const std::uint64_t end = out.position();
    out.patch_u32le(4, static_cast<std::uint32_t>(end - 8));
    out.patch_u32le(40, static_cast<std::uint32_t>(end - kWavHeaderSize));
  }
  if (!out.close()) {
    out.discard();
    console::print(kCantWrite, fn.c_str());
    return kStatusFailed;
  }
  return kStatusOk;
}

}  // namespace voxmill
