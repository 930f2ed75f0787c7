/*
 * Encodes, decodes and resamples with plain scalar loops over the codec's shared state: EstMax and
 * Delta for the predictor, Rdata and Rcnt for the bit packer. Encoding a sample runs quantise,
 * pack_code and adaptive; decoding a code runs adaptive and appends the 8-bit value of EstMax to
 * wav_data. Both directions change the same state, so it has to be set up afresh between an encode
 * and the decode meant to follow it. The block wrappers and load_samples leave the work to the
 * program's functions and only manage buffers.
 */
#include "reference.hpp"

#include <algorithm>
#include <new>

#include "codec.hpp"
#include "console.hpp"
#include "input_file.hpp"
#include "memory_file.hpp"
#include "messages.hpp"
#include "reduce.hpp"
#include "status.hpp"
#include "wav_loader.hpp"

namespace voxmill {

std::vector<std::uint8_t> wav_data;
std::uint32_t wav_alloc = 0;
std::uint32_t wav_pointer = 0;

namespace {

std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

void reset_reference() {
  // clear() would keep the capacity; swapping with a temporary releases the storage.
  std::vector<std::uint8_t>().swap(wav_data);
  wav_alloc = 0;
  wav_pointer = 0;
}

void adaptive(std::uint8_t DataBit) {
  // The sums run unsigned so that overflow wraps instead of being undefined; as_signed turns the
  // bits back before each arithmetic shift.
  std::uint32_t est = static_cast<std::uint32_t>(EstMax);
  const std::uint32_t delta = static_cast<std::uint32_t>(Delta);
  if (leak_on()) est = static_cast<std::uint32_t>(leak(as_signed(est)));
  const std::uint8_t SignBit = DataBit & (CompBit * 2);
  const std::uint8_t TmpData = static_cast<std::uint8_t>(DataBit & ~(CompBit * 2) & 3);
  // Halving an odd Delta loses a half, which positive codes get back here. With Delta 5 and
  // magnitude 1 the step is 2 + 5 = 7, so EstMax moves by +8 or by -7.
  if ((delta & 1u) != 0 && SignBit == 0) est += 1;
  const std::int32_t TmpDelta =
      as_signed(delta * static_cast<std::uint32_t>(MaxTbl[TmpData]) + 8192u) >> 14;
  const std::uint32_t TmpMax = static_cast<std::uint32_t>(as_signed(delta) >> 1) + TmpData * delta;
  if (SignBit != 0) {
    est -= TmpMax;
  } else {
    est += TmpMax;
  }
  EstMax = as_signed(est);
  Delta = TmpDelta;
}

std::uint8_t quantise(std::int32_t Edata) {
  std::uint32_t d =
      (static_cast<std::uint32_t>(Edata) - 128u) * 64u + 32u - static_cast<std::uint32_t>(EstMax);
  if (d == 0) return 0;
  // Limits the magnitude to 3 for 3-bit codes and to 1 for 2-bit codes. For Edata 130, EstMax 0
  // and Delta 100, d runs 160, 60, -40 and the code is 1.
  std::uint8_t TmpCompBit = static_cast<std::uint8_t>(CompBit * 2);
  std::uint8_t code = 0;
  if (as_signed(d) < 0) {
    d = 0u - d;
    code = static_cast<std::uint8_t>(CompBit * 2);
  }
  for (;;) {
    d -= static_cast<std::uint32_t>(Delta);
    if (as_signed(d) <= 0) break;
    if (--TmpCompBit == 0) break;
    ++code;
  }
  return code;
}

void pack_code(std::uint8_t code, std::vector<std::uint8_t>& DestFh) {
  std::uint32_t r = static_cast<std::uint32_t>(Rdata) & 0xFF00u;
  r |= static_cast<std::uint32_t>(code) << (7 - CompBit);
  // Shifts the code from the low byte into the high one. With Rcnt at 2, a 3-bit code completes
  // one byte and its last bit starts the next.
  for (int i = 0; i <= CompBit; ++i) {
    r <<= 1;
    if (--Rcnt == 0) {
      DestFh.push_back(static_cast<std::uint8_t>(r >> 8));
      Rcnt = 8;
    }
  }
  Rdata = as_signed(r);
}

void to_adpcm(std::int32_t Edata, std::vector<std::uint8_t>& DestFh) {
  const std::uint8_t code = quantise(Edata);
  pack_code(code, DestFh);
  adaptive(code);
}

void to_wav(std::int32_t vdata) {
  adaptive(static_cast<std::uint8_t>(vdata));
  if (wav_pointer == wav_alloc) {
    wav_alloc += 1024;
    wav_data.resize(wav_alloc);
  }
  wav_data[wav_pointer] = wav_sample(EstMax);
  ++wav_pointer;
}

void to_adpcm_block(const std::uint8_t* samples, std::size_t n, std::vector<std::uint8_t>& DestFh) {
  const std::size_t start = DestFh.size();
  DestFh.resize(start + max_code_bytes(n));
  const std::size_t k = to_adpcm_block(samples, n, DestFh.data() + start);
  DestFh.resize(start + k);
}

void to_wav_codes(const std::uint8_t* codes, std::size_t count) {
  if (count == 0) return;
  const std::uint64_t needed = std::uint64_t{wav_pointer} + count;
  if (needed > wav_alloc) {
    // Rounds up to whole steps of 1024: 1025 samples need 2048.
    wav_alloc = static_cast<std::uint32_t>((needed + 1023) / 1024 * 1024);
    wav_data.resize(wav_alloc);
  }
  to_wav_block(codes, count, wav_data.data() + wav_pointer);
  wav_pointer += static_cast<std::uint32_t>(count);
}

void plain_bresenham(std::uint8_t* dst, std::uint32_t dstsize, const std::uint8_t* src,
                     std::uint32_t srcsize) {
  if (dstsize == 0 || srcsize == 0) return;
  dst[0] = src[0];
  if (dstsize == 1) return;
  const std::int64_t d_src2 = 2 * static_cast<std::int64_t>(srcsize);
  const std::int64_t d_dst2 = 2 * static_cast<std::int64_t>(dstsize);
  // pos can run past the source; the last sample then repeats.
  auto at = [&](std::uint32_t i) -> std::uint32_t { return src[i < srcsize ? i : srcsize - 1]; };
  std::uint32_t out = 1;
  std::uint32_t pos = 1;
  if (dstsize < srcsize) {
    std::int64_t sum = -static_cast<std::int64_t>(srcsize);
    std::uint32_t m = 0;
    std::uint32_t m_cnt = 0;
    while (out < dstsize) {
      m += at(pos);
      ++pos;
      ++m_cnt;
      sum += d_dst2;
      if (sum >= 0) {
        sum -= d_src2;
        // The sample at pos closes this mean and, as pos stays, also opens the next. From 4
        // samples to 2, dst[1] is (src[1] + src[2]) / 2.
        dst[out++] = static_cast<std::uint8_t>((m + at(pos)) / (m_cnt + 1));
        m = 0;
        m_cnt = 0;
      }
    }
    return;
  }
  std::int64_t sum = -static_cast<std::int64_t>(dstsize);
  for (; out < dstsize; ++out) {
    sum += d_src2;
    if (sum >= 0) {
      sum -= d_dst2;
      ++pos;
    }
    dst[out] = static_cast<std::uint8_t>(at(pos));
  }
}

int load_samples(InputFile& fp, std::vector<std::uint8_t>& vdata) {
  vdata.clear();
  WavInput in{};
  const int status = open_wav(fp, in);
  if (status != kStatusOk || in.count == 0) return status;
  auto collect = [&vdata](const std::uint8_t* p, std::size_t n) {
    vdata.insert(vdata.end(), p, p + n);
    return true;
  };
  if (!read_samples(fp, in, collect)) {
    // Drops what was collected before the read failed.
    vdata.clear();
    console::print(kCantRead, fp.path().c_str());
    return kStatusFailed;
  }
  return kStatusOk;
}

int load_samples(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& vdata) {
  InputFile fp;
  fp.adopt(testsupport::memory_source(file), "");
  return load_samples(fp, vdata);
}

}  // namespace voxmill
