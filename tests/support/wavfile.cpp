#include "tests/support/wavfile.hpp"

#include <cstring>

#include "common/bytes.hpp"

namespace testsupport {

std::vector<std::uint8_t> wav_header(const WavLayout& l, std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h(44);
  std::memcpy(h.data() + 0, "RIFF", 4);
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

std::vector<std::uint8_t> zvd_file(std::uint16_t comp, const std::vector<std::uint8_t>& codes) {
  std::vector<std::uint8_t> f = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bytes::put_u16le(f.data() + 10, comp);
  f.insert(f.end(), codes.begin(), codes.end());
  return f;
}

}  // namespace testsupport
