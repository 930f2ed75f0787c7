#include "voxmill/zvd.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "common/bytes.hpp"
#include "common/console.hpp"
#include "voxmill/bresenham.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/messages.hpp"
#include "voxmill/names.hpp"
#include "voxmill/relay.hpp"
#include "voxmill/status.hpp"
#include "voxmill/wav.hpp"

namespace voxmill {

namespace {

// Sample areas from this size on are encoded with a second thread.
constexpr std::uint32_t kRelayFrom = std::uint32_t{8} << 20;

ZVD initial_zvd() {
  ZVD hd{};
  std::memcpy(hd.id, "ZyXEL", 5);
  hd.no = 2;
  return hd;
}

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

int voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
            OutputFile& out) {
  zvd.comp = type;
  start_codec(static_cast<std::uint8_t>(type));

  const bool to_stdout = is_standard_stream(fn);
  if (!to_stdout) make_ext(fn, kZvdExt);
  console::print(kTo, fn.c_str());

  if (to_stdout) {
    out.open_standard_output();
  } else if (!out.create(fn, &src)) {
    src.close();
    console::print(kCantOpen, fn.c_str());
    return kStatusCantCreate;
  }
  std::uint8_t header[kZvdHeaderSize];
  put_zvd_header(zvd, header);
  out.write(header, sizeof header);

  console::print("\nConverting to ADPCM ... ");

  bool complete = false;
  try {
    // Each piece of samples goes through the packer as it comes; bits of a byte still
    // incomplete at the end are never written.
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[max_code_bytes(Bresenham::kPiece)]);
    auto encode = [&](const std::uint8_t* samples, std::size_t n) {
      const std::size_t k = to_adpcm_block(samples, n, codes.get());
      return out.write(codes.get(), k);
    };
    // A long recording is read, reduced and converted in this thread while the codec and the
    // output run in a second one; a short one is not worth a thread.
    Relay relay;
    if (in.size >= kRelayFrom && relay.start(encode)) {
      auto hand_on = [&relay](const std::uint8_t* p, std::size_t n) { return relay.push(p, n); };
      const bool read = read_samples(src, in, hand_on);
      complete = relay.finish() && read;
    } else {
      complete = read_samples(src, in, encode);
    }
  } catch (const std::bad_alloc&) {
    src.close();
    out.discard();
    console::print("%s", kOutOfMemory);
    return kStatusFailed;
  }
  if (!complete && !out.failed()) {
    out.discard();
    console::print(kCantRead, src.path().c_str());
    return kStatusFailed;
  }
  if (!out.close()) {
    out.discard();
    console::print(kCantWrite, fn.c_str());
    return kStatusFailed;
  }
  return kStatusOk;
}

}  // namespace voxmill
