#include "voxmill/zvd.hpp"

#include <cstring>
#include <new>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/driver.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/status.hpp"

namespace voxmill {

namespace {

ZVD initial_zvd() {
  ZVD hd{};
  std::memcpy(hd.id, "ZyXEL", 5);
  hd.no = 2;
  return hd;
}

// Code bytes are collected and written in blocks of this size.
constexpr std::size_t kBlock = 1 << 16;

}  // namespace

ZVD zvd = initial_zvd();

void reset_zvd() { zvd = initial_zvd(); }

ZVD get_zvd_header(const std::uint8_t* b) {
  ZVD hd{};
  std::memcpy(hd.id, b, 5);
  hd.no = b[5];
  hd.res[0] = bytes::get_u16le(b + 6);
  hd.res[1] = bytes::get_u16le(b + 8);
  hd.comp = bytes::get_u16le(b + 10);
  hd.res1[0] = bytes::get_u16le(b + 12);
  hd.res1[1] = bytes::get_u16le(b + 14);
  return hd;
}

void put_zvd_header(const ZVD& hd, std::uint8_t* b) {
  std::memcpy(b, hd.id, 5);
  b[5] = hd.no;
  bytes::put_u16le(b + 6, hd.res[0]);
  bytes::put_u16le(b + 8, hd.res[1]);
  bytes::put_u16le(b + 10, hd.comp);
  bytes::put_u16le(b + 12, hd.res1[0]);
  bytes::put_u16le(b + 14, hd.res1[1]);
}

void encode_samples(const std::uint8_t* vdata, std::size_t vsize, std::vector<std::uint8_t>& out) {
  to_adpcm_block(vdata, vsize, out);
}

int voxmill(const std::vector<std::uint8_t>& vdata, std::uint16_t type, std::string& fn) {
  zvd.comp = type;
  start_codec(static_cast<std::uint8_t>(type));

  make_ext(fn, ".ZVD");
  console::print(" to %s", fn.c_str());

  OutputFile out;
  if (!out.create(fn)) {
    console::print("\nCan't open \"%s\".", fn.c_str());
    return kStatusOk;
  }
  std::uint8_t header[kZvdHeaderSize];
  put_zvd_header(zvd, header);
  out.write(header, sizeof header);

  console::print("\nConverting to ADPCM ... ");

  try {
    std::vector<std::uint8_t> codes;
    codes.reserve(kBlock + 8);
    // Samples go through the packer in slices, so the code bytes reach the file in large
    // blocks without holding the whole voice file in memory. Bits of a byte still incomplete
    // at the end are never written.
    const std::size_t slice = kBlock * 8 / 4;  // at most kBlock bytes of code per slice
    for (std::size_t at = 0; at < vdata.size() && !out.failed(); at += slice) {
      const std::size_t n = vdata.size() - at < slice ? vdata.size() - at : slice;
      encode_samples(vdata.data() + at, n, codes);
      out.write(codes.data(), codes.size());
      codes.clear();
    }
  } catch (const std::bad_alloc&) {
    out.discard();
    console::print("\nOut of memory.");
    return kStatusFailed;
  }
  if (!out.close()) {
    out.discard();
    console::print("\nCan't write \"%s\".", fn.c_str());
    return kStatusFailed;
  }
  return kStatusOk;
}

}  // namespace voxmill
