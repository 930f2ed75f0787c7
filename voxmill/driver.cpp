#include "voxmill/driver.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "common/console.hpp"
#include "common/standard_options.hpp"
#include "voxmill/codec.hpp"
#include "voxmill/decode.hpp"
#include "voxmill/file_io.hpp"
#include "voxmill/messages.hpp"
#include "voxmill/names.hpp"
#include "voxmill/status.hpp"
#include "voxmill/wav.hpp"
#include "voxmill/zvd.hpp"

namespace voxmill {

bool scan_u32(const char* text, std::uint32_t& value) {
  // strtoul skips the same white space, takes the same optional sign and decimal digits and
  // negates and saturates the same way as "%u"; the result is then cut to 32 bits as the
  // conversion into an unsigned int does.
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

bool scan_u16(const char* text, std::uint16_t& value) {
  std::uint32_t v = 0;
  if (!scan_u32(text, v)) return false;
  value = static_cast<std::uint16_t>(v);
  return true;
}

bool scan_double(const char* text, double& value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text) return false;
  value = v;
  return true;
}

namespace {

// The answer to --help, in the GNU form; the design's usage text below answers a wrong argument
// list.
constexpr const char* kHelp =
    "Usage: voxmill SrcFile DstFile ConvType [Vers]\n"
    "  or:  voxmill --help\n"
    "  or:  voxmill --version\n"
    "Convert sound between WAV files and ZyXEL voice modem files (.ZVD).\n"
    "\n"
    "  SrcFile   the file to convert: a voice file for ConvType 0, a WAV file for\n"
    "            ConvType 1 and 2; - reads it from standard input\n"
    "  DstFile   the destination; its extension becomes .WAV or .ZVD and its file\n"
    "            name is upper-cased (msg.wav gives MSG.ZVD); - writes the file to\n"
    "            standard output, and the messages then go to standard error\n"
    "  ConvType  0  voice file to WAV (mono, 8-bit)\n"
    "            1  WAV to 2-bit voice file\n"
    "            2  WAV to 3-bit voice file\n"
    "  Vers      the modem's ROM version (default 6.11); above 6.1 the codec's leak\n"
    "            is on: decode with the version the file was encoded with\n"
    "\n"
    "WAV input: PCM, mono or stereo, 8 or 16 bits, from 10 Hz (converted to 9600 Hz).\n"
    "\n"
    "Environment:\n"
    "  WAVSAMPLERATE  the rate in Hz of the WAV files that ConvType 0 writes\n"
    "                 (default 9600)\n"
    "\n"
    "Exit status:\n"
    "  0      the output file was written whole\n"
    "  1      wrong arguments, an unknown ConvType or an unusable WAVSAMPLERATE\n"
    "  2      the source cannot be opened\n"
    "  3      out of memory, or the source could not be read or the output\n"
    "         written whole\n"
    "  4      nothing converted: the source was refused or held nothing to convert\n"
    "  5      the destination could not be created\n"
    "  128+n  ended by signal n\n"
    "\n"
    "Examples:\n"
    "  voxmill hello.wav hello 2      encode hello.wav as HELLO.ZVD, 3-bit codes\n"
    "  WAVSAMPLERATE=8000 voxmill HELLO.ZVD back 0\n"
    "                                 decode HELLO.ZVD as BACK.WAV at 8000 Hz\n"
    "\n"
    "The manual page voxmill(1) tells the rest, with recipes for scripts.\n";

void usage(const char* self) {
  console::print("\nUsage:\n%s <SrcFile> <DstFile> <ConvType> <Vers>", self);
  console::print("\nConvType:  0 ... ADPCM to WAV");
  console::print("\n           1 ... WAV to 2 Bit ADPCM");
  console::print("\n           2 ... WAV to 3 Bit ADPCM");
  console::print("\nVers:      Zyxel ROM-Version");
  console::print("\n\n           SET WAVSAMPLERATE=9600");
}

int convert(int argc, char** argv) {
  switch (standard_options::find(argc, argv)) {
    case standard_options::Option::kHelp:
      console::print("%s", kHelp);
      return kStatusOk;
    case standard_options::Option::kVersion:
      standard_options::print_version("voxmill");
      return kStatusOk;
    case standard_options::Option::kNone:
      break;
  }
  const bool arguments = argc == 4 || argc == 5;
  // Where the data goes to standard output, the messages go to standard error, all of them.
  console::use_standard_error(arguments && is_standard_stream(argv[2]));
  console::print("\nVOXMILL v%s\n", kVersion);
  if (!arguments) {
    usage(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    return kStatusUsage;
  }

  const char* src = argv[1];
  InputFile infp;
  if (is_standard_stream(src)) {
    switch (infp.open_standard_input()) {
      case InputFile::Spool::kDone:
        break;
      case InputFile::Spool::kNoTempFile:
        console::print(kCantOpen, src);
        return kStatusCantOpen;
      case InputFile::Spool::kFailed:
        console::print(kCantRead, src);
        return kStatusFailed;
    }
  } else if (!infp.open(src)) {
    console::print(kCantOpen, src);
    return kStatusCantOpen;
  }

  std::uint32_t freq = 9600;
  if (const char* env = std::getenv("WAVSAMPLERATE"); env != nullptr) scan_u32(env, freq);

  std::string fn = argv[2];

  std::uint16_t type = 0;
  // A ConvType without a number is no conversion type at all.
  const bool have_type = scan_u16(argv[3], type);
  if (argc == 5) scan_double(argv[4], rom_version);
  if (!have_type) return kStatusUsage;

  OutputFile out;
  switch (type) {
    case 0:
      console::print("\nConverting %s", src);
      return zvd2wav(fn, infp, freq, out);
    case 1:
    case 2: {
      WavInput in{};
      const int status = open_wav(infp, in);
      if (status != kStatusOk || in.count == 0) return status;
      console::print("\nConverting %s", src);
      return voxmill(infp, in, type, fn, out);
    }
    default:
      return kStatusUsage;
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Beyond a file-size limit a write then fails (EFBIG) and is reported like a full disk, with
  // nothing left behind, instead of the signal ending the program in the middle of a file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory running out anywhere in a run ends it with a message and a failure status, never
  // with a crash or a status that reads as success.
  try {
    return convert(argc, argv);
  } catch (const std::bad_alloc&) {
    console::print("%s", kOutOfMemory);
    return kStatusFailed;
  }
}

}  // namespace voxmill
