#include "info.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "console.hpp"
#include "decode.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "narrow_cast.hpp"
#include "status.hpp"
#include "wav_header.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

constexpr char kZvdId[] = "ZyXEL";

// The text that `say` prints, taken instead of printed.
template <typename Say>
std::string said(Say say) {
  const console::Capture capture;
  say();
  return capture.text();
}

// What a conversion would print, a "message:" line for each of its lines. Its messages open
// their lines ("\n" first) or continue the one before (" to ..."); either lead is dropped.
void print_messages(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n' || text[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find('\n', at), text.size());
    console::print(kInfoMessage, static_cast<int>(end - at), text.data() + at);
    at = end;
  }
}

void print_converts(bool yes) { console::print(kInfoConverts, yes ? "yes" : "no"); }

// The voice file's header, and the number and duration of its codes as the decoder counts
// them; whether ConvType 0 would decode it (at 9600 Hz).
void voice_info(std::uint64_t length, const std::uint8_t* head) {
  console::print(kInfoFormat, "voice");
  if (length < kZvdHeaderSize) {
    print_converts(false);
    print_messages(kZvdTooShort);
    return;
  }
  const ZVD hd = get_zvd_header(head);
  const bool supported = hd.comp == 1 || hd.comp == 2;
  std::uint64_t n = 0;
  if (supported) {
    n = code_count(static_cast<std::uint8_t>(hd.comp),
                   static_cast<std::uint32_t>(length - kZvdHeaderSize));
    console::print(kInfoCodes, hd.comp + 1U);
    console::print(kInfoCount, narrow_cast<unsigned long long>(n));
    console::print(kInfoSeconds, static_cast<double>(n) / kCodeRate);
  }
  console::print(kInfoZvdFields, static_cast<int>(sizeof hd.id),
                 reinterpret_cast<const char*>(hd.id), unsigned{hd.no}, unsigned{hd.res[0]},
                 unsigned{hd.res[1]}, unsigned{hd.comp}, unsigned{hd.res1[0]},
                 unsigned{hd.res1[1]});
  if (!supported) {
    print_converts(false);
    print_messages(said([&] { console::print(kCompNotSupported, hd.comp); }));
    return;
  }
  const bool fits = count_fits(n, kCodeRate);
  print_converts(fits);
  if (!fits) {
    print_messages(
        said([&] { console::print(kTooManyCodes, narrow_cast<unsigned long long>(n)); }));
  }
}

// The WAV file's fields as the loader finds them, its frames and duration as the header
// defines them (a frame is a sample of every channel, of bits rounded up to whole bytes), and
// whether ConvType 1 and 2 would take it, with the loader's own messages. `fp`, of `length`
// bytes, is closed. Returns the status: a source that fails while read is no answer.
int wav_info(InputFile& fp, std::uint64_t length) {
  console::print(kInfoFormat, "wav");
  WavInput found{};
  if (find_wav_fields(fp, found)) {
    const WAV_HD& hd = found.hd;
    console::print(kInfoRate, hd.sample_fq);
    console::print(kInfoChannels, unsigned{hd.modus});
    console::print(kInfoBits, unsigned{hd.bit_p_spl});
    const std::uint32_t frame = std::uint32_t{hd.modus} * ((hd.bit_p_spl + 7U) / 8U);
    if (frame != 0) {
      const std::uint32_t frames = found.size / frame;
      console::print(kInfoFrames, frames);
      if (hd.sample_fq != 0) {
        console::print(kInfoSeconds, static_cast<double>(frames) / hd.sample_fq);
      }
    }
  }
  WavInput in{};
  int status = kStatusOk;
  const std::string text = said([&] { status = open_wav(fp, in); });
  if (status == kStatusFailed && length <= UINT32_MAX) {
    console::print(kInfoCantRead, fp.path().c_str());
    return kStatusFailed;
  }
  fp.close();
  print_converts(status == kStatusOk && in.count > 0);
  if (status == kStatusOk && in.count > 0) console::print(kInfoSamples, in.count);
  print_messages(text);
  return kStatusOk;
}

bool printable(std::uint8_t c) { return c > 0x20 && c < 0x7F; }

// What the first bytes of a file are: its leading letters, digits and marks (up to four,
// "ID3", "fLaC", "OggS") where there are at least two, else the first four bytes in hex.
std::string first_bytes(const std::uint8_t* p, std::size_t n) {
  const std::size_t k = std::min<std::size_t>(n, 4);
  std::size_t letters = 0;
  while (letters < k && printable(p[letters])) ++letters;
  if (letters >= 2) return std::string(reinterpret_cast<const char*>(p), letters);
  std::string hex = "bytes";
  for (std::size_t i = 0; i < k; ++i) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += ' ';
    hex += kDigits[p[i] >> 4];
    hex += kDigits[p[i] & 15];
  }
  return hex;
}

}  // namespace

int print_info(const std::string& path) {
  InputFile fp;
  if (is_standard_stream(path)) {
    switch (fp.open_standard_input()) {
      case InputFile::Spool::kDone:
        break;
      case InputFile::Spool::kNoTempFile:
        console::print(kInfoCantOpen, path.c_str());
        return kStatusCantOpen;
      case InputFile::Spool::kFailed:
        console::print(kInfoCantRead, path.c_str());
        return kStatusFailed;
    }
  } else if (!fp.open(path)) {
    console::print(kInfoCantOpen, path.c_str());
    return kStatusCantOpen;
  }
  std::uint8_t head[kWavHeaderSize] = {};
  const std::uint64_t length = fp.is_regular() ? fp.length() : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof head));
  if (!fp.is_regular() || !fp.read_at(0, head, n)) {
    console::print(kInfoCantRead, path.c_str());
    return kStatusFailed;
  }
  if (n >= sizeof kZvdId - 1 && std::memcmp(head, kZvdId, sizeof kZvdId - 1) == 0) {
    voice_info(length, head);
    return kStatusOk;
  }
  if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    return wav_info(fp, length);
  }
  if (n == 0) {
    console::print("%s", kInfoEmpty);
  } else {
    console::print(kInfoOther, first_bytes(head, n).c_str());
  }
  return kStatusOk;
}

}  // namespace voxmill
