/*
 * Assembles input files in memory as byte vectors; nothing here touches the disk. A plain WAV file
 * is the fixed 44-byte header with the samples behind it, while riff_file strings together
 * arbitrary chunks, for which fmt_block can supply a format body. Field values are written as the
 * caller gives them, without a check that they agree, so inconsistent files can be built too.
 */
#include "wavfile.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bytes.hpp"
#include "noise.hpp"

namespace testsupport {

std::vector<std::uint8_t> wav_header(const WavLayout& l, std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h(44);
  std::memcpy(h.data() + 0, "RIFF", 4);
  // The RIFF length leaves out its own 8 bytes: 44 - 8 = 36 header bytes count, so 100 data bytes
  // give 136.
  bytes::put_u32le(h.data() + 4, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  bytes::put_u32le(h.data() + 16, 16);
  bytes::put_u16le(h.data() + 20, l.format);
  bytes::put_u16le(h.data() + 22, l.modus);
  bytes::put_u32le(h.data() + 24, l.sample_fq);
  bytes::put_u32le(h.data() + 28, l.sample_fq * l.modus * l.byte_p_spl);
  bytes::put_u16le(h.data() + 32, l.byte_p_spl);
  bytes::put_u16le(h.data() + 34, l.bit_p_spl);
  std::memcpy(h.data() + 36, "data", 4);
  bytes::put_u32le(h.data() + 40, data_bytes);
  return h;
}

std::vector<std::uint8_t> wav_file(const WavLayout& l, const std::vector<std::uint8_t>& data) {
  auto f = wav_header(l, static_cast<std::uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

std::vector<std::uint8_t> fmt_block(const WavLayout& l, std::uint32_t sub_format) {
  const bool extensible = l.format == 0xFFFE;
  std::vector<std::uint8_t> b(extensible ? 40 : 16);
  bytes::put_u16le(b.data() + 0, l.format);
  bytes::put_u16le(b.data() + 2, l.modus);
  bytes::put_u32le(b.data() + 4, l.sample_fq);
  // The rate comes from bit_p_spl, so an odd byte_p_spl does not change it: 9600 Hz, modus 2 and
  // 16 bits give 38400.
  bytes::put_u32le(b.data() + 8, l.sample_fq * l.modus * (l.bit_p_spl / 8));
  bytes::put_u16le(b.data() + 12, l.byte_p_spl);
  bytes::put_u16le(b.data() + 14, l.bit_p_spl);
  if (extensible) {
    // The length of what follows this field: 40 - 18 = 22 bytes.
    bytes::put_u16le(b.data() + 16, 22);
    bytes::put_u16le(b.data() + 18, l.bit_p_spl);
    bytes::put_u32le(b.data() + 20, l.modus == 2 ? 3 : 4);  // front left and right, or centre
    bytes::put_u32le(b.data() + 24, sub_format);
    // The GUID after its first four bytes: two little-endian 16-bit groups, then eight bytes in
    // written order.
    const std::uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(b.data() + 28, tail, sizeof tail);
  }
  return b;
}

std::vector<std::uint8_t> riff_file(const std::vector<RiffChunk>& chunks) {
  std::vector<std::uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const RiffChunk& c : chunks) {
    // The id must have at least four characters, or this reads past its end; further ones are
    // dropped.
    f.insert(f.end(), c.id.begin(), c.id.begin() + 4);
    std::uint8_t size[4];
    // A given size changes this field alone; the body and its padding still follow the real
    // length.
    bytes::put_u32le(size, c.size.value_or(static_cast<std::uint32_t>(c.body.size())));
    f.insert(f.end(), size, size + 4);
    f.insert(f.end(), c.body.begin(), c.body.end());
    // The pad byte is missing from the chunk's size but counts in the RIFF length: a 3-byte body
    // has size 3 and takes 8 + 4 = 12 bytes.
    if (c.body.size() % 2 != 0) f.push_back(0);
  }
  // Filled in last, when the total is known: that one chunk makes a file of 24 bytes and a length
  // of 16.
  bytes::put_u32le(f.data() + 4, static_cast<std::uint32_t>(f.size() - 8));
  return f;
}

std::vector<std::uint8_t> zvd_file(std::uint16_t comp, const std::vector<std::uint8_t>& codes) {
  std::vector<std::uint8_t> f = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bytes::put_u16le(f.data() + 10, comp);
  f.insert(f.end(), codes.begin(), codes.end());
  return f;
}

std::vector<std::uint8_t> signal_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // The product wraps modulo 2^32, which sets neighbouring seeds far apart; seed 0 gives 1.
  Noise noise(seed * 2654435761u + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = noise.next();
    const double t = static_cast<double>(i);
    // The top four bits of r give noise from -8 to 7, so v stays within -98 and 97 and the bytes
    // within 30 and 225, around the 8-bit midpoint 128. The seed also shifts the second tone.
    const double v = 60.0 * std::sin(t * 0.07) + 30.0 * std::sin(t * 0.31 + seed) +
                     static_cast<double>(r >> 28) - 8.0;
    out[i] = static_cast<std::uint8_t>(std::clamp(128.0 + v, 0.0, 255.0));
  }
  return out;
}

}  // namespace testsupport
