// Every message voxmill prints, as its printf format, in one table. Each but the help text opens
// its line ("\n" first) or continues the line before it (" to ...").
#pragma once

namespace voxmill {

// The command line.
inline constexpr const char* kBanner = "\nVOXMILL v%s\n";  // with the version
inline constexpr const char* kUsage =
    "\nUsage:\n%s <SrcFile> <DstFile> <ConvType> <Vers>";  // with the program's name
// The lines after it.
inline constexpr const char* kUsageLines[] = {
    "\nConvType:  0 ... ADPCM to WAV",       "\n           1 ... WAV to 2 Bit ADPCM",
    "\n           2 ... WAV to 3 Bit ADPCM", "\nVers:      Zyxel ROM-Version",
    "\n\n           SET WAVSAMPLERATE=9600",
};
// The answer to --help, in the GNU form; the usage lines above answer a wrong argument list.
inline constexpr const char* kHelp =
    "Usage: voxmill [OPTION]... SrcFile DstFile ConvType [Vers]\n"
    "  or:  voxmill --info FILE\n"
    "  or:  voxmill -h | --help\n"
    "  or:  voxmill --version\n"
    "Convert sound between WAV files and ZyXEL voice modem files (.ZVD).\n"
    "\n"
    "Options, before the arguments:\n"
    "  -n, --no-clobber  never replace an existing destination: refuse it with\n"
    "                    status 5 and leave it as it was\n"
    "  --info FILE       tell what FILE holds (a voice file's codes and duration, a\n"
    "                    WAV file's rate, channels, bits and length, and whether\n"
    "                    voxmill would convert it), converting nothing\n"
    "  --best            the best sound, slower: encoding from the WAV's full\n"
    "                    precision, its rate converted by libsoxr, the codes chosen\n"
    "                    by a search; decoding to 16 bits, the rate converted by\n"
    "                    libsoxr\n"
    "  --norm[=DB]       with --best, when encoding: raise or lower the level so that\n"
    "                    the loudest sample lies at DB dB of full scale (at most 0;\n"
    "                    -1 without DB), as sox --norm does; makes quiet greetings\n"
    "                    loud enough\n"
    "  --                end the options: a SrcFile that begins with - follows it\n"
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
    "WAV input: PCM, mono or stereo, 8 or 16 bits, from 10 Hz (converted to 9600 Hz);\n"
    "with --best also 24 and 32 bits, and 32- and 64-bit floating point.\n"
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
    "  6      the output file is in place, but could not be forced to disk: a\n"
    "         power failure may bring back the file it replaced\n"
    "  128+n  ended by signal n\n"
    "\n"
    "Examples:\n"
    "  voxmill hello.wav hello 2      encode hello.wav as HELLO.ZVD, 3-bit codes\n"
    "  WAVSAMPLERATE=8000 voxmill HELLO.ZVD back 0\n"
    "                                 decode HELLO.ZVD as BACK.WAV at 8000 Hz\n"
    "\n"
    "The manual page voxmill(1) tells the rest, with recipes for scripts.\n";

// The answer to --info: lines of "NAME: VALUE" that end in a line feed, as voxmill(1) shows
// them, or one line for a file that is neither a WAV nor a voice file.
inline constexpr const char* kInfoFormat = "format: %s\n";  // "voice" or "wav"
inline constexpr const char* kInfoCodes = "codes: %u-bit\n";
inline constexpr const char* kInfoCount = "count: %llu\n";
inline constexpr const char* kInfoSeconds = "seconds: %.6f\n";
inline constexpr const char* kInfoZvdFields =
    "id: %.*s\nno: %u\nres: %u %u\ncomp: %u\nres1: %u %u\n";
inline constexpr const char* kInfoRate = "rate: %u\n";
inline constexpr const char* kInfoChannels = "channels: %u\n";
inline constexpr const char* kInfoBits = "bits: %u\n";
inline constexpr const char* kInfoFrames = "frames: %u\n";
inline constexpr const char* kInfoConverts = "converts: %s\n";  // "yes", "with --best" or "no"
inline constexpr const char* kInfoSamples = "samples: %u\n";    // at 9600 Hz, once converted
inline constexpr const char* kInfoMessage = "message: %.*s\n";
inline constexpr const char* kInfoOther = "not a WAV or voice file; begins with %s\n";
inline constexpr const char* kInfoEmpty = "not a WAV or voice file; it is empty\n";
inline constexpr const char* kInfoCantOpen = "Can't open \"%s\".\n";
inline constexpr const char* kInfoCantRead = "Can't read \"%s\".\n";
// On standard error, where the answer could not be written to standard output.
inline constexpr const char* kInfoCantWrite = "Can't write \"-\".\n";

// Every conversion: the source's name, then the destination's.
inline constexpr const char* kConverting = "\nConverting %s";
inline constexpr const char* kTo = " to %s";

// With the file's name: the source or destination cannot be opened, the source cannot be read
// whole, the output cannot be written completely.
inline constexpr const char* kCantOpen = "\nCan't open \"%s\".";
inline constexpr const char* kCantRead = "\nCan't read \"%s\".";
inline constexpr const char* kCantWrite = "\nCan't write \"%s\".";
// With --no-clobber, the destination that exists, before the output or while it was written.
inline constexpr const char* kExists = "\n\"%s\" exists; not replaced (--no-clobber).";
inline constexpr const char* kOutOfMemory = "\nOut of memory.";
// The destination, in place, whose directory could not be forced to disk after the rename.
inline constexpr const char* kCantFlush =
    "\nCan't flush the directory of \"%s\" to disk: the new file is in place, but a power "
    "failure may bring back the old one.";
// --best without the library that converts its rates, with the library's name.
inline constexpr const char* kCantLoad = "\nCan't load %s, which --best needs.";
// --norm=DB with a DB that is no level (as given), and --norm where it does not apply.
inline constexpr const char* kNormLevel =
    "\n--norm=%s: the peak level is a number of dB, at most 0.";
inline constexpr const char* kNormNeedsBest = "\n--norm goes with --best, for ConvType 1 and 2.";

// The loader of WAV files: the header checks in their order, with the field's value.
inline constexpr const char* kWavTooSmall = "\nWAV file too small";
inline constexpr const char* kBadModus = "\nWAV modus (%hu) not 1 (MONO) or 2 (STEREO)";
inline constexpr const char* kBadBytesPerSample =
    "\nWAV bytes per sample (%hu) not 1 (8-Bit) or 2 (16-Bit)";
inline constexpr const char* kBadBitsPerSample = "\nWAV bits per sample (%hu) not 8 or 16";
inline constexpr const char* kBadFormat = "\nWAV format (%hu) not 1 (PCM)";
// The same checks with --best, which also reads 24- and 32-bit integer and 32- and 64-bit float
// samples; the format's with the bytes per sample.
inline constexpr const char* kBestBadBytesPerSample =
    "\nWAV bytes per sample (%hu) not 1, 2, 3, 4 or 8";
inline constexpr const char* kBestBadBitsPerSample =
    "\nWAV bits per sample (%hu) not 8, 16, 24, 32 or 64";
inline constexpr const char* kBestBadFormat =
    "\nWAV format (%hu) with %hu bytes per sample not 1 (PCM, 1 to 4 bytes) or 3 (float, 4 or 8 "
    "bytes)";
// The rate of the source: kept, too low (with the rate and the lowest), converted (rate, the
// samples before and after) or giving too many samples (rate, their number).
inline constexpr const char* kRateKept = "\nResampling not meaningful.";
inline constexpr const char* kRateTooLow = "\nWAV sample rate (%u) below %u Hz";
inline constexpr const char* kResamplingTo9600 =
    "\nResampling from %u Hz to 9600 Hz (%u Bytes to %u Bytes)";
inline constexpr const char* kTooManyTo9600 =
    "\nResampling from %u Hz to 9600 Hz would give too many Bytes (%llu)";

// The encoder, once the destination is open.
inline constexpr const char* kEncoding = "\nConverting to ADPCM ... ";

// The decoder: a voice file refused before anything is created (after " to "), the rate of
// WAVSAMPLERATE refused for the count (rate, samples), and the rate converted (rate, samples
// before and after).
inline constexpr const char* kZvdTooShort =
    " to NOTHING, because the file is too short for a voice file header";
inline constexpr const char* kCompNotSupported =
    " to NOTHING, because Compression %hu is NOT supported";
inline constexpr const char* kTooManyCodes = " to NOTHING, because %llu samples are too many";
inline constexpr const char* kRateNotUsable = "\nOutput rate %u Hz not usable for %llu samples";
inline constexpr const char* kResamplingFrom9600 =
    "\nResampling from 9600 Hz to %u Hz (%u Bytes to %u Bytes)";

}  // namespace voxmill
