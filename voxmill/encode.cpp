#include "encode.hpp"

#include <memory>
#include <new>

#include "codec.hpp"
#include "console.hpp"
#include "conversion.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "output_file.hpp"
#include "relay.hpp"
#include "status.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

// Sample areas from this size on are encoded with a second thread.
constexpr std::uint32_t kRelayFrom = std::uint32_t{8} << 20;

}  // namespace

int voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
            OutputFile& out) {
  zvd.comp = type;
  start_codec(static_cast<std::uint8_t>(type));

  const bool to_stdout = name_destination(fn, kZvdExt);
  if (!open_destination(fn, to_stdout, src, out)) return kStatusCantCreate;
  std::uint8_t header[kZvdHeaderSize];
  put_zvd_header(zvd, header);
  out.write(header, sizeof header);

  console::print("%s", kEncoding);

  bool complete = false;
  try {
    // Each piece of samples goes through the packer as it comes; bits of a byte still
    // incomplete at the end are never written.
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[max_code_bytes(kPiece)]);
    auto encode = [&](const std::uint8_t* samples, std::size_t n) {
      const std::size_t k = to_adpcm_block(samples, n, codes.get());
      return out.write(codes.get(), k);
    };
    // A long recording is read, reduced and converted in this thread while the codec and the
    // output run in a second one; a short one is not worth a thread.
    complete =
        relay_if(in.size >= kRelayFrom, encode, [&](Sink to) { return read_samples(src, in, to); });
  } catch (const std::bad_alloc&) {
    return out_of_memory(src, out);
  }
  if (!complete && !out.failed()) return source_ended(src, out);
  return finish_output(out, fn);
}

}  // namespace voxmill
