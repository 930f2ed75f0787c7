#include "decode.hpp"

#include <memory>
#include <new>

#include "bresenham.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "output_file.hpp"
#include "relay.hpp"
#include "status.hpp"
#include "wav_header.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

constexpr std::uint32_t kCodeRate = 9600;

// Code bytes are read in chunks of this many: whole groups of three bytes, so that only the
// last chunk can end inside one; 3-bit codes then make at most 8 / 3 as many codes.
constexpr std::size_t kCodeBytes = std::size_t{3} << 12;
constexpr std::size_t kMaxCodes = kCodeBytes * 4;
static_assert(kMaxCodes <= kPiece);

// Voice files of at least this many code bytes are decoded with a second thread.
constexpr std::uint32_t kRelayFrom = std::uint32_t{2} << 20;

bool comp_supported(std::uint16_t comp) { return comp == 1 || comp == 2; }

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
  bool short_source = false;
  auto decode = [&](Sink hand_on) {
    std::uint64_t at = kZvdHeaderSize;
    std::uint32_t left = size;
    while (left > 0) {
      const std::size_t k = left < kCodeBytes ? left : kCodeBytes;
      if (!fp.read_at(at, bytes.get(), k)) {
        short_source = true;
        return false;
      }
      at += k;
      left -= static_cast<std::uint32_t>(k);
      const std::size_t count = cut_codes(CompBit, bytes.get(), k, codes.get());
      to_wav_block(codes.get(), count, samples.get());
      if (!hand_on(samples.get(), count)) return false;
    }
    return true;
  };
  // A long voice file is read, cut and decoded in this thread while the rate conversion and the
  // output run in a second one; a short one is not worth a thread.
  const bool complete = relay_if(size >= kRelayFrom, convert, decode);
  if (short_source) return Stream::kShortSource;
  if (!complete || (conv && !conv->finish(write))) return Stream::kWriteFailed;
  return Stream::kDone;
}

}  // namespace

std::uint64_t code_count(std::uint8_t comp, std::uint32_t size) {
  if (comp == 1) return std::uint64_t{4} * size;
  static constexpr std::uint64_t kLastGroup[3] = {0, 2, 5};
  return std::uint64_t{8} * (size / 3) + kLastGroup[size % 3];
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
    console::print(kRateNotUsable, freq, static_cast<unsigned long long>(n));
    return false;
  }
  dstsize = static_cast<std::uint32_t>(count);
  return true;
}

int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq, OutputFile& out) {
  std::uint8_t header[kZvdHeaderSize];
  std::uint64_t length = 0;
  const int status = read_source_header(fp, header, sizeof header, kZvdTooShort, length);
  if (status != kStatusOk) return status;
  zvd = get_zvd_header(header);
  const auto size = static_cast<std::uint32_t>(length - kZvdHeaderSize);
  if (!comp_supported(zvd.comp)) {
    fp.close();
    console::print(kCompNotSupported, zvd.comp);
    return kStatusRefused;
  }

  start_codec(static_cast<std::uint8_t>(zvd.comp));
  // Everything that can refuse the count or the rate is known from the size, so nothing is
  // created for it and no code is read.
  const std::uint64_t n = code_count(CompBit, size);
  if (!count_fits(n, freq)) {
    fp.close();
    console::print(kTooManyCodes, static_cast<unsigned long long>(n));
    return kStatusRefused;
  }
  const bool to_stdout = name_destination(fn, kWavExt);
  std::uint32_t dstsize = 0;
  if (!output_count(n, freq, dstsize)) {
    fp.close();
    return kStatusUsage;
  }

  if (!open_destination(fn, to_stdout, fp, out)) return kStatusCantCreate;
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
    console::print(kResamplingFrom9600, wav.sample_fq, static_cast<std::uint32_t>(n), dstsize);
  }

  Stream result = Stream::kDone;
  try {
    result = decode_stream(fp, size, n, freq, dstsize, out);
  } catch (const std::bad_alloc&) {
    return out_of_memory(fp, out);
  }
  if (result == Stream::kShortSource) return source_ended(fp, out);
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

}  // namespace voxmill
