// `voxmill --info FILE`: a file's kind told by its first bytes, a voice file's header and codes,
// a WAV file's fields and the loader's verdicts on it, each line in the form voxmill(1) shows.
// The verdicts and their messages are the conversion's own (the loader's reasons and
// wav_message, the decoder's checks), so what --info says a conversion would do is what it does.
#include "info.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "console.hpp"
#include "decode.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "narrow_cast.hpp"
#include "status.hpp"
#include "std_streams.hpp"
#include "wav_header.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

namespace {

constexpr char kZvdId[] = "ZyXEL";

// A conversion's message as a "message:" line. Its messages open their lines ("\n" first) or
// continue the one before (" to ..."); the lead is dropped.
void print_message(const std::string& text) {
  if (text.empty()) return;
  const std::size_t at = text[0] == '\n' || text[0] == ' ' ? 1 : 0;
  console::print(kInfoMessage, static_cast<int>(text.size() - at), text.data() + at);
}

void print_converts(const char* answer) { console::print(kInfoConverts, answer); }

// The voice file's header, and the number and duration of its codes as the decoder counts
// them; whether ConvType 0 would decode it (at 9600 Hz), with the decoder's refusal.
void voice_info(const InputFile& fp, std::uint64_t length, const std::uint8_t* head) {
  console::print(kInfoFormat, "voice");
  if (length < kZvdHeaderSize) {
    print_converts("no");
    print_message(kZvdTooShort);
    return;
  }
  const ZVD hd = get_zvd_header(head);
  // The decoder takes no file of 4 GiB or more: its sizes are 32-bit.
  const bool readable = length <= UINT32_MAX;
  const bool supported = hd.comp == 1 || hd.comp == 2;
  std::uint64_t n = 0;
  if (readable && supported) {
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
  if (!readable) {
    print_converts("no");
    print_message(console::format(kCantRead, fp.path().c_str()));
  } else if (!supported) {
    print_converts("no");
    print_message(console::format(kCompNotSupported, hd.comp));
  } else if (!count_fits(n, kCodeRate)) {
    print_converts("no");
    print_message(console::format(kTooManyCodes, narrow_cast<unsigned long long>(n)));
  } else {
    print_converts("yes");
  }
}

// The WAV file's fields as the loader finds them, its frames and duration as the header
// defines them (a frame is a sample of every channel, of bits rounded up to whole bytes), and
// whether ConvType 1 and 2 would take it, without or only with --best, with the message of the
// conversion without it. Returns the status: a source that fails while read is no answer.
int wav_info(InputFile& fp) {
  console::print(kInfoFormat, "wav");
  const WavVerdicts v = examine_wav(fp);
  fp.close();
  if (v.plain == WavReason::kUnreadable) {
    console::print(kInfoCantRead, fp.path().c_str());
    return kStatusFailed;
  }
  if (v.fields) {
    const WAV_HD& hd = v.plain_in.hd;
    console::print(kInfoRate, hd.sample_fq);
    console::print(kInfoChannels, unsigned{hd.modus});
    console::print(kInfoBits, unsigned{hd.bit_p_spl});
    const std::uint32_t frame = std::uint32_t{hd.modus} * ((hd.bit_p_spl + 7U) / 8U);
    if (frame != 0) {
      const std::uint32_t frames = v.plain_in.size / frame;
      console::print(kInfoFrames, frames);
      if (hd.sample_fq != 0) {
        console::print(kInfoSeconds, static_cast<double>(frames) / hd.sample_fq);
      }
    }
  }
  if (wav_takes(v.plain)) {
    print_converts("yes");
    console::print(kInfoSamples, v.plain_in.count);
  } else if (wav_takes(v.best)) {
    print_converts("with --best");
    console::print(kInfoSamples, v.best_in.count);
  } else {
    print_converts("no");
  }
  print_message(wav_message(v.plain, v.plain_in, fp.path()));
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

int answer(const std::string& path) {
  InputFile fp;
  if (const int status = open_source(path, fp); status != kStatusOk) {
    console::print(status == kStatusCantOpen ? kInfoCantOpen : kInfoCantRead, path.c_str());
    return status;
  }
  std::uint8_t head[kWavHeaderSize] = {};
  const std::uint64_t length = fp.is_regular() ? fp.length() : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof head));
  if (!fp.is_regular() || !fp.read_at(0, head, n)) {
    console::print(kInfoCantRead, path.c_str());
    return kStatusFailed;
  }
  if (n >= sizeof kZvdId - 1 && std::memcmp(head, kZvdId, sizeof kZvdId - 1) == 0) {
    voice_info(fp, length, head);
    return kStatusOk;
  }
  if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    return wav_info(fp);
  }
  if (n == 0) {
    console::print("%s", kInfoEmpty);
  } else {
    console::print(kInfoOther, first_bytes(head, n).c_str());
  }
  return kStatusOk;
}

}  // namespace

int print_info(const std::string& path) {
  const int status = answer(path);
  // The answer is the output: one that did not reach standard output (closed at start, a full
  // disk, a closed pipe) fails as the conversions that write to it fail.
  if (console::written() && !std_streams::was_closed(STDOUT_FILENO)) return status;
  console::use_standard_error(true);
  console::print("%s", kInfoCantWrite);
  return kStatusFailed;
}

}  // namespace voxmill
