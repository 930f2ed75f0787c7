// voxmill's command line: the banner, the usage, the arguments and WAVSAMPLERATE checked, and
// the run handed to the encoder or the decoder.
#include "driver.hpp"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "best_decode.hpp"
#include "best_encode.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "info.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "soxr_rate.hpp"
#include "standard_options.hpp"
#include "status.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {

bool scan_u32(const char* text, std::uint32_t& value) {
  // strtoull skips the same white space, takes the same optional sign and decimal digits and
  // negates and saturates the same way as "%u"; the result is then cut to 32 bits as the
  // conversion into an unsigned int does. It reads 64 bits on every system, where strtoul reads
  // the width of long (32 bits on i386 and armhf, which would saturate 2^32 + 1 instead of
  // cutting it to 1).
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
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

void usage(const char* self) {
  console::print(kUsage, self);
  for (const char* line : kUsageLines) console::print("%s", line);
}

// The level of --norm, or none; false after printing the refusal of a --norm that is no level
// or does not apply (only --best's encoding changes the level).
bool norm_level(const Options& options, const char* conv_type, std::optional<double>& norm) {
  if (!options.norm) return true;
  double db = kDefaultPeakLevel;
  if (options.norm_level != nullptr && !peak_level(options.norm_level, db)) {
    console::print(kNormLevel, options.norm_level);
    return false;
  }
  std::uint16_t type = 0;
  if (!options.best || (scan_u16(conv_type, type) && type == 0)) {
    console::print("%s", kNormNeedsBest);
    return false;
  }
  norm = db;
  return true;
}

// One conversion of type `type` from the open source to the destination name `fn`, which the
// conversion rewrites (its new extension).
int dispatch(const Options& options, std::optional<double> norm, std::uint16_t type,
             const char* src, InputFile& infp, std::string& fn, std::uint32_t freq) {
  OutputFile out;
  out.refuse_existing(options.no_clobber);
  switch (type) {
    case 0:
      console::print(kConverting, src);
      return options.best ? best_zvd2wav(fn, infp, freq, out) : zvd2wav(fn, infp, freq, out);
    case 1:
    case 2: {
      WavInput in{};
      const int status = open_wav(infp, in, options.best);
      if (status != kStatusOk || in.count == 0) return status;
      console::print(kConverting, src);
      return options.best ? best_voxmill(infp, in, type, fn, out, norm)
                          : voxmill(infp, in, type, fn, out);
    }
    default:
      return kStatusUsage;
  }
}

// The run after the banner, given the positional arguments SrcFile, DstFile, ConvType and
// (count 4) Vers, in the design's order: the source, WAVSAMPLERATE, the type, the version.
int convert(const Options& options, char** arg, int count) {
  std::optional<double> norm;
  if (!norm_level(options, arg[2], norm)) return kStatusUsage;
  if (options.best && !soxr_loaded()) {
    console::print(kCantLoad, kSoxrLibrary);
    return kStatusFailed;
  }
  const char* src = arg[0];
  InputFile infp;
  if (const int status = open_source(src, infp); status != kStatusOk) {
    console::print(status == kStatusCantOpen ? kCantOpen : kCantRead, src);
    return status;
  }

  std::uint32_t freq = kCodeRate;
  if (const char* env = std::getenv("WAVSAMPLERATE"); env != nullptr) scan_u32(env, freq);

  std::string fn = arg[1];

  std::uint16_t type = 0;
  // A ConvType without a number is no conversion type at all.
  const bool have_type = scan_u16(arg[2], type);
  if (count == 4) scan_double(arg[3], rom_version);
  if (!have_type) return kStatusUsage;
  return dispatch(options, norm, type, src, infp, fn, freq);
}

int start(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.help) {
    console::print("%s", kHelp);
    return kStatusOk;
  }
  if (options.version) {
    standard_options::print_version("voxmill");
    return kStatusOk;
  }
  // The positional arguments: SrcFile, DstFile, ConvType and Vers; or --info's FILE.
  char** const arg = argv + options.first;
  const int count = argc - options.first;
  if (options.info && options.unknown == nullptr && count == 1) return print_info(arg[0]);
  const bool arguments = options.unknown == nullptr && !options.info && (count == 3 || count == 4);
  // Where the data goes to standard output, the messages go to standard error, all of them.
  console::use_standard_error(arguments && is_standard_stream(arg[1]));
  console::print(kBanner, kVersion);
  if (!arguments) {
    usage(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    return kStatusUsage;
  }
  return convert(options, arg, count);
}

}  // namespace

int run(int argc, char** argv) {
  // Beyond a file-size limit a write then fails (EFBIG) and is reported like a full disk, with
  // nothing left behind, instead of the signal ending the program in the middle of a file.
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory running out anywhere in a run ends it with a message and a failure status, never
  // with a crash or a status that reads as success.
  try {
    return start(argc, argv);
  } catch (const std::bad_alloc&) {
    console::print("%s", kOutOfMemory);
    return kStatusFailed;
  }
}

}  // namespace voxmill
