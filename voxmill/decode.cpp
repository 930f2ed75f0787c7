#include "voxmill/decode.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "common/console.hpp"
#include "voxmill/bresenham.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/driver.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/status.hpp"
#include "voxmill/wav.hpp"
#include "voxmill/zvd.hpp"

namespace voxmill {

namespace {

constexpr std::uint32_t kCodeRate = 9600;

// Codes are cut into a small block and decoded block by block, so the decoder's loop keeps its
// state in registers.
constexpr std::size_t kCodesPerBlock = 8192;

void release_samples() {
  SampleBuffer().swap(wav_data);
  wav_alloc = 0;
  wav_pointer = 0;
}

bool comp_supported(std::uint16_t comp) { return comp == 1 || comp == 2; }

void refuse_comp(std::uint16_t comp) {
  console::print(" to NOTHING, because Compression %hu is NOT supported", comp);
}

void refuse_short() {
  console::print(" to NOTHING, because the file is too short for a voice file header");
}

void refuse_count(std::uint64_t n) {
  console::print(" to NOTHING, because %llu samples are too many",
                 static_cast<unsigned long long>(n));
}

// Decodes the code data into wav_data and brings it to the output rate: the codec must be
// started. Throws std::bad_alloc.
void decode_all(const std::uint8_t* data, std::uint32_t size, std::uint64_t n, std::uint32_t freq,
                std::uint32_t dstsize) {
  release_samples();
  // The count is known from the size, so the storage is taken at once; wav_alloc still grows
  // in its steps of 1024.
  wav_data.reserve(static_cast<std::size_t>((n + 1023) / 1024 * 1024));
  decode_codes(data, size);
  resample_output(freq, dstsize);
}

}  // namespace

std::uint64_t code_count(std::uint8_t comp, std::uint32_t size) {
  if (comp == 1) return std::uint64_t{4} * size;
  static constexpr std::uint64_t kLastGroup[3] = {0, 2, 5};
  return std::uint64_t{8} * (size / 3) + kLastGroup[size % 3];
}

void decode_codes(const std::uint8_t* data, std::uint32_t size) {
  std::uint8_t codes[kCodesPerBlock];
  if (CompBit == 1) {
    constexpr std::uint32_t kBytes = kCodesPerBlock / 4;
    for (std::uint32_t at = 0; at < size; at += kBytes) {
      const std::uint32_t m = size - at < kBytes ? size - at : kBytes;
      for (std::uint32_t j = 0; j < m; ++j) {
        const std::uint8_t b = data[at + j];
        codes[4 * j + 0] = static_cast<std::uint8_t>(b >> 6);
        codes[4 * j + 1] = static_cast<std::uint8_t>((b >> 4) & 3);
        codes[4 * j + 2] = static_cast<std::uint8_t>((b >> 2) & 3);
        codes[4 * j + 3] = static_cast<std::uint8_t>(b & 3);
      }
      to_wav_codes(codes, 4 * std::size_t{m});
    }
    return;
  }
  // Three bytes hold eight 3-bit codes, most significant bit first.
  constexpr std::uint32_t kBytes = kCodesPerBlock / 8 * 3;
  for (std::uint32_t at = 0; at < size; at += kBytes) {
    const std::uint32_t m = size - at < kBytes ? size - at : kBytes;
    const std::uint8_t* p = data + at;
    std::size_t count = 0;
    std::uint32_t j = 0;
    for (; j + 3 <= m; j += 3) {
      const std::uint32_t w =
          (std::uint32_t{p[j]} << 16) | (std::uint32_t{p[j + 1]} << 8) | p[j + 2];
      for (int k = 0; k < 8; ++k)
        codes[count + k] = static_cast<std::uint8_t>((w >> (21 - 3 * k)) & 7);
      count += 8;
    }
    if (j < m) {
      // A last group of one or two bytes: only the codes whose bits are all present (two or
      // five); the byte after the data is never read.
      const std::uint32_t left = m - j;
      std::uint32_t w = std::uint32_t{p[j]} << 16;
      if (left == 2) w |= std::uint32_t{p[j + 1]} << 8;
      const int whole = left == 1 ? 2 : 5;
      for (int k = 0; k < whole; ++k)
        codes[count + k] = static_cast<std::uint8_t>((w >> (21 - 3 * k)) & 7);
      count += static_cast<std::size_t>(whole);
    }
    to_wav_codes(codes, count);
  }
}

bool count_fits(std::uint64_t n, std::uint32_t freq) {
  return n <= (freq == kCodeRate ? kMaxWavSamples : kMaxDecodedSamples);
}

bool output_count(std::uint64_t n, std::uint32_t freq, std::uint32_t& dstsize, bool quiet) {
  // n is tested first so that the product below stays inside 64 bits.
  bool usable = freq != 0 && count_fits(n, freq);
  std::uint64_t count = 0;
  if (usable) {
    count = freq == kCodeRate ? n : n * freq / kCodeRate;
    usable = count <= kMaxWavSamples && (count > 0 || n == 0);
  }
  if (!usable) {
    if (!quiet) {
      console::print("\nOutput rate %u Hz not usable for %llu samples", freq,
                     static_cast<unsigned long long>(n));
    }
    return false;
  }
  dstsize = static_cast<std::uint32_t>(count);
  return true;
}

void resample_output(std::uint32_t freq, std::uint32_t dstsize) {
  if (freq == kCodeRate || wav_pointer == 0) return;
  SampleBuffer dstdata(dstsize);
  console::print("\nResampling from 9600 Hz to %u Hz (%u Bytes to %u Bytes)", wav.sample_fq,
                 wav_pointer, dstsize);
  bresenham(dstdata.data(), dstsize, wav_data.data(), wav_pointer);
  wav_data.swap(dstdata);
  SampleBuffer().swap(dstdata);  // the 9600 Hz samples are released at once
  wav_pointer = dstsize;
  wav_alloc = dstsize;
}

int save_wav(const std::uint8_t* data, std::uint32_t size, std::string& fn, std::uint32_t freq) {
  start_codec(static_cast<std::uint8_t>(zvd.comp));
  // Everything that can refuse the count or the rate is known from the size, so nothing is
  // created for it and the codes are not needed.
  const std::uint64_t n = code_count(CompBit, size);
  if (!count_fits(n, freq)) {
    refuse_count(n);
    return kStatusOk;
  }
  make_ext(fn, ".WAV");
  console::print(" to %s", fn.c_str());
  std::uint32_t dstsize = 0;
  if (!output_count(n, freq, dstsize)) return kStatusUsage;

  OutputFile out;
  if (!out.create(fn)) {
    console::print("\nCan't open \"%s\".", fn.c_str());
    return kStatusOk;
  }
  wav.sample_fq = freq;
  wav.byte_p_sec = freq;
  std::uint8_t header[kWavHeaderSize];
  put_wav_header(wav, header);
  out.write(header, sizeof header);

  try {
    decode_all(data, size, n, freq, dstsize);
  } catch (const std::bad_alloc&) {
    release_samples();
    out.discard();
    console::print("\nOut of memory.");
    return kStatusFailed;
  }

  out.write(wav_data.data(), wav_pointer);
  release_samples();
  // The lengths follow from where the samples ended: main_length first, then data_length.
  const std::uint64_t end = out.position();
  out.patch_u32le(4, static_cast<std::uint32_t>(end - 8));
  out.patch_u32le(40, static_cast<std::uint32_t>(end - kWavHeaderSize));
  if (!out.close()) {
    out.discard();
    console::print("\nCan't write \"%s\".", fn.c_str());
    return kStatusFailed;
  }
  return kStatusOk;
}

int zvd2wav(std::string& fn, InputFile& fp, std::uint32_t freq) {
  auto cant_read = [&fp]() {
    fp.close();
    console::print("\nCan't read \"%s\".", fp.path().c_str());
    return kStatusFailed;
  };
  // Only a regular file has a length to trust, and sizes are 32-bit.
  if (!fp.is_regular()) return cant_read();
  const std::uint64_t length = fp.length();
  if (length > UINT32_MAX) return cant_read();
  if (length < kZvdHeaderSize) {
    fp.close();
    refuse_short();
    return kStatusOk;
  }
  std::uint8_t header[kZvdHeaderSize];
  if (!fp.read_exact(header, sizeof header)) return cant_read();
  zvd = get_zvd_header(header);
  const std::uint32_t size = static_cast<std::uint32_t>(length - kZvdHeaderSize);

  if (!comp_supported(zvd.comp)) {
    fp.close();
    refuse_comp(zvd.comp);
    return kStatusOk;
  }
  // A size that save_wav refuses is refused before a byte of code is read (or memory taken for
  // it); save_wav then gives the refusal with its messages, without the codes.
  std::uint32_t dstsize = 0;
  if (!output_count(code_count(static_cast<std::uint8_t>(zvd.comp), size), freq, dstsize, true)) {
    fp.close();
    return save_wav(nullptr, size, fn, freq);
  }

  std::unique_ptr<std::uint8_t[]> buffer;
  if (size > 0) {
    buffer.reset(new (std::nothrow) std::uint8_t[size]);
    if (!buffer) {
      fp.close();
      console::print("\nOut of memory.");
      return kStatusFailed;
    }
    if (!fp.read_exact(buffer.get(), size)) return cant_read();
  }
  fp.close();
  return save_wav(buffer.get(), size, fn, freq);
}

int zvd_to_wav_bytes(const std::uint8_t* file, std::size_t n, std::uint32_t freq,
                     std::vector<std::uint8_t>& wav_file) {
  wav_file.clear();
  if (n < kZvdHeaderSize) {
    refuse_short();
    return kStatusOk;
  }
  if (n - kZvdHeaderSize > UINT32_MAX) {
    console::print("\nOut of memory.");
    return kStatusFailed;
  }
  zvd = get_zvd_header(file);
  if (!comp_supported(zvd.comp)) {
    refuse_comp(zvd.comp);
    return kStatusOk;
  }
  const std::uint8_t* data = file + kZvdHeaderSize;
  const std::uint32_t size = static_cast<std::uint32_t>(n - kZvdHeaderSize);
  start_codec(static_cast<std::uint8_t>(zvd.comp));
  const std::uint64_t count = code_count(CompBit, size);
  if (!count_fits(count, freq)) {
    refuse_count(count);
    return kStatusOk;
  }
  std::uint32_t dstsize = 0;
  if (!output_count(count, freq, dstsize)) return kStatusUsage;
  wav.sample_fq = freq;
  wav.byte_p_sec = freq;
  try {
    decode_all(data, size, count, freq, dstsize);
    WAV_HD hd = wav;
    hd.main_length = static_cast<std::uint32_t>(wav_pointer + kWavHeaderSize - 8);
    hd.data_length = wav_pointer;
    wav_file.resize(kWavHeaderSize + wav_pointer);
    put_wav_header(hd, wav_file.data());
    std::copy(wav_data.begin(), wav_data.begin() + wav_pointer, wav_file.begin() + kWavHeaderSize);
  } catch (const std::bad_alloc&) {
    wav_file.clear();
    release_samples();
    console::print("\nOut of memory.");
    return kStatusFailed;
  }
  release_samples();
  return kStatusOk;
}

}  // namespace voxmill
