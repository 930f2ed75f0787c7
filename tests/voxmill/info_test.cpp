/*
 * Checks the report print_info gives on a file: its printed text and its status. The in-process
 * tests go through info(), which captures the console around one call; the later ones run the
 * built program, because a closed output, standard input and the usage answer need a process of
 * their own. Nearly all of it is driven by tables whose expected text is compared whole, so a line
 * added, dropped or moved in the report fails a case. Each test makes its files in a TempDir of
 * its own.
 */
#include "info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console.hpp"
#include "process.hpp"
#include "program.hpp"
#include "status.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::TempDir;

// Status and text travel together so that a case can check both; info() fills them by position, so
// the order of the fields matters.
struct Answer {
  int status;
  std::string out;
};

Answer info(const std::string& path) {
  // The capture has to exist before print_info prints, and its text is taken while it is still
  // alive, in the return statement.
  console::Capture capture;
  const int status = voxmill::print_info(path);
  return {status, capture.text()};
}

// The bytes of a literal, zero bytes included, without its terminating zero.
template <std::size_t N>
Bytes text_bytes(const char (&s)[N]) {
  // N counts the terminating zero, hence the - 1: "ZyXEL\x02\x00\x00" has N = 9 and gives 8 bytes.
  // Building from the pointer alone would stop at the first zero byte, after six.
  return Bytes(s, s + N - 1);
}

// What each kind of file gets: its fields, whether a conversion would take it, and the messages
// the conversion would print, every line as voxmill(1) shows it.
TEST(Info, TellsWhatEachKindOfFileHolds) {
  TempDir dir;
  const struct {
    const char* name;
    Bytes file;
    // For voice files, seconds is the count over 9600: five bytes are 40 bits, so 13 whole 3-bit
    // codes with one bit left over, and 13 / 9600 = 0.001354. For WAV files it is frames over the
    // file's own rate, while samples counts what the conversion to 9600 Hz yields: 1000 frames at
    // 8000 Hz become 1200. The three-channel case passes 2 as its fourth layout value yet expects
    // 600 / (3 * 2) = 100 frames.
    const char* expected;
  } cases[] = {
      {"a voice file of 3-bit codes (nine bytes: 24 codes)",
       testsupport::zvd_file(2, Bytes(9, 0x55)),
       "format: voice\ncodes: 3-bit\ncount: 24\nseconds: 0.002500\nid: ZyXEL\nno: 2\n"
       "res: 0 0\ncomp: 2\nres1: 0 0\nconverts: yes\n"},
      {"a voice file of 2-bit codes, a last group cut short of none",
       testsupport::zvd_file(1, Bytes(2400, 0x55)),
       "format: voice\ncodes: 2-bit\ncount: 9600\nseconds: 1.000000\nid: ZyXEL\nno: 2\n"
       "res: 0 0\ncomp: 1\nres1: 0 0\nconverts: yes\n"},
      {"a voice file of 3-bit codes whose last group is two bytes",
       testsupport::zvd_file(2, Bytes(5, 0)),
       "format: voice\ncodes: 3-bit\ncount: 13\nseconds: 0.001354\nid: ZyXEL\nno: 2\n"
       "res: 0 0\ncomp: 2\nres1: 0 0\nconverts: yes\n"},
      {"a compression the decoder refuses", testsupport::zvd_file(3, Bytes(8, 0)),
       "format: voice\nid: ZyXEL\nno: 2\nres: 0 0\ncomp: 3\nres1: 0 0\nconverts: no\n"
       "message: to NOTHING, because Compression 3 is NOT supported\n"},
      {"a voice file cut inside its header", text_bytes("ZyXEL\x02\x00\x00"),
       "format: voice\nconverts: no\n"
       "message: to NOTHING, because the file is too short for a voice file header\n"},
      {"mono 8-bit at 9650 Hz, kept", testsupport::wav_file({1, 1, 9650, 1, 8}, Bytes(965, 128)),
       "format: wav\nrate: 9650\nchannels: 1\nbits: 8\nframes: 965\nseconds: 0.100000\n"
       "converts: yes\nsamples: 965\nmessage: Resampling not meaningful.\n"},
      {"stereo 16-bit at 8000 Hz, as a standard writer stores its frame size",
       testsupport::wav_file({1, 2, 8000, 4, 16}, Bytes(4000, 0)),
       "format: wav\nrate: 8000\nchannels: 2\nbits: 16\nframes: 1000\nseconds: 0.125000\n"
       "converts: yes\nsamples: 1200\n"
       "message: Resampling from 8000 Hz to 9600 Hz (1000 Bytes to 1200 Bytes)\n"},
      {"three channels, refused with the loader's message",
       testsupport::wav_file({1, 3, 8000, 2, 16}, Bytes(600, 0)),
       "format: wav\nrate: 8000\nchannels: 3\nbits: 16\nframes: 100\nseconds: 0.012500\n"
       "converts: no\nmessage: WAV modus (3) not 1 (MONO) or 2 (STEREO)\n"},
      {"float samples in an extensible block",
       testsupport::riff_file({{"fmt ", testsupport::fmt_block({0xFFFE, 1, 48000, 4, 32}, 3)},
                               {"data", Bytes(480, 0)}}),
       "format: wav\nrate: 48000\nchannels: 1\nbits: 32\nframes: 120\nseconds: 0.002500\n"
       "converts: with --best\nsamples: 24\n"
       "message: WAV bytes per sample (4) not 1 (8-Bit) or 2 (16-Bit)\n"},
      {"a header without samples: nothing to convert, and nothing said",
       testsupport::wav_file({1, 1, 8000, 1, 8}, Bytes()),
       "format: wav\nrate: 8000\nchannels: 1\nbits: 8\nframes: 0\nseconds: 0.000000\n"
       "converts: no\n"},
      {"12-bit samples in two bytes, which the loader refuses: a frame is two bytes",
       testsupport::wav_file({1, 1, 8000, 2, 12}, Bytes(200, 0)),
       "format: wav\nrate: 8000\nchannels: 1\nbits: 12\nframes: 100\nseconds: 0.012500\n"
       "converts: no\nmessage: WAV bits per sample (12) not 8 or 16\n"},
      {"a RIFF/WAVE file shorter than a header", text_bytes("RIFF\x10\0\0\0WAVEfmt "),
       "format: wav\nconverts: no\nmessage: WAV file too small\n"},
      {"an MP3 file with a tag", text_bytes("ID3\x04\0\0\0\0\0\x21TIT2"),
       "not a WAV or voice file; begins with ID3\n"},
      {"a WebP image: RIFF, but not WAVE", text_bytes("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0"),
       "not a WAV or voice file; begins with RIFF\n"},
      {"one printable byte before the others", Bytes{'A', 0x00, 0x7F, 0x41},
       "not a WAV or voice file; begins with bytes 41 00 7F 41\n"},
      {"an MP3 file without one", Bytes{0xFF, 0xFB, 0x90, 0x64, 0x00, 0x00},
       "not a WAV or voice file; begins with bytes FF FB 90 64\n"},
      {"a file of one byte", Bytes{0x00}, "not a WAV or voice file; begins with bytes 00\n"},
      {"an empty file", Bytes(), "not a WAV or voice file; it is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one name, so each needs the previous content gone: the one-byte case comes
    // right after one of six bytes.
    testsupport::write_file(dir.file("f"), c.file);
    const Answer a = info(dir.file("f"));
    // A file that no conversion takes is still answered with success; only the text tells a caller
    // that it does not convert.
    EXPECT_EQ(a.status, voxmill::kStatusOk);
    EXPECT_EQ(a.out, c.expected);
  }
}

// A name that cannot be opened and one that opens but cannot be read as a file differ in both
// status and wording.
TEST(Info, SaysWhatCouldNotBeOpenedOrRead) {
  TempDir dir;
  // A plain blocking open of a FIFO without a writer would wait forever, so this case also shows
  // that print_info does not hang on one. The assertion matters: without the FIFO the case would
  // only repeat the missing file.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    int status;
    // A std::string, not a literal as in the test above, because the message holds the temporary
    // directory's path, known only at run time.
    std::string expected;
  } cases[] = {
      {dir.file("missing"), voxmill::kStatusCantOpen,
       "Can't open \"" + dir.file("missing") + "\".\n"},
      {dir.path(), voxmill::kStatusFailed, "Can't read \"" + dir.path() + "\".\n"},
      {dir.file("fifo"), voxmill::kStatusFailed, "Can't read \"" + dir.file("fifo") + "\".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = info(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.out, c.expected);
  }
}

// Files of 4 GiB or more (sparse), which the conversions refuse before reading ("Can't read",
// status 3, as their sizes are 32-bit): --info says so, with no count cut to 32 bits.
TEST(Info, SaysWhatTheConversionSaysOfFilesOf4GiB) {
  TempDir dir;
  const struct {
    const char* name;
    Bytes head;
    // What is printed ahead of the refusal. The voice file's header fields are there but neither
    // count nor seconds; the ending, the same for both files, is added in the comparison.
    const char* fields;
  } cases[] = {
      {"a voice file", testsupport::zvd_file(2, {}),
       "format: voice\nid: ZyXEL\nno: 2\nres: 0 0\ncomp: 2\nres1: 0 0\n"},
      {"a WAV file", testsupport::wav_file({1, 1, 8000, 1, 8}, {}), "format: wav\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("big");
    testsupport::write_file(path, c.head);
    // Cut to 32 bits this length would be 18, which for a voice file looks like a 16-byte header
    // and two bytes of codes, so a truncated size would pass for a tiny valid file. The shift is
    // done in off_t because shifting an int by 32 is undefined.
    ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 32) + 18), 0);
    const Answer a = info(path);
    // The same "Can't read" words come with kStatusFailed for a directory; here they are part of a
    // complete answer, so the status is success.
    EXPECT_EQ(a.status, voxmill::kStatusOk);
    EXPECT_EQ(a.out,
              std::string(c.fields) + "converts: no\nmessage: Can't read \"" + path + "\".\n");
  }
}

// An answer that cannot be written fails as the conversions to "-" fail: status 3, and why on
// standard error.
TEST(Info, FailsWhereTheAnswerCannotBeWritten) {
  TempDir dir;
  testsupport::write_file(dir.file("f.wav"),
                          testsupport::wav_file({1, 1, 8000, 1, 8}, Bytes(80, 128)));
  // The two fail differently: with descriptor 1 closed there is nothing to write to, while
  // /dev/full opens normally and refuses the data with ENOSPC, which buffered output may notice
  // only when it is flushed.
  for (const char* redirect : {">&-", ">/dev/full"}) {
    SCOPED_TRACE(redirect);
    // sh -c takes the arguments after the command as $0 and $1, so both paths reach the program
    // without being parsed by the shell. Only the redirection is joined into the command text,
    // since the shell must interpret it.
    const testsupport::RunResult r = testsupport::run_program(
        "/bin/sh",
        {"-c", std::string("\"$0\" --info \"$1\" ") + redirect, VOXMILL_BIN, dir.file("f.wav")});
    EXPECT_EQ(r.status, voxmill::kStatusFailed);
    EXPECT_EQ(r.err, "Can't write \"-\".\n");
  }
}

// The built program, as a script runs it: files that sox and ffmpeg write, the answer alone on
// standard output (no banner), standard input as the file, and --info with other than one
// argument answered by the usage.
TEST(Info, AnswersTheBuiltProgramsOptionAlone) {
  TempDir dir;
  testsupport::RunOptions in_dir;
  // Running inside the directory lets the cases use short relative names, and a file written by
  // mistake under such a name would show up in the listing at the end.
  in_dir.cwd = dir.path();
  const testsupport::RunResult made =
      testsupport::run_program("/bin/sh",
                               {"-c",
                                "sox -n -r 22050 -b 16 tone.wav synth 0.5 sine 440 && "
                                "ffmpeg -v error -i tone.wav -y tone.mp3 && sox -n -r 44100 -b 24 "
                                "deep.wav synth 0.1 sine 440"},
                               in_dir);
  // The commands are chained with &&, so a missing or failing sox or ffmpeg fails the test here,
  // with the tool's own message, rather than in the cases below.
  ASSERT_EQ(made.status, 0) << made.err;
  const struct {
    std::vector<std::string> args;
    int status;
    // Half a second at 22050 Hz is 11025 frames, and 11025 * 9600 / 22050 = 4800 samples; likewise
    // 4410 frames at 44100 Hz give 960.
    std::string out;
  } cases[] = {
      {{"--info", "tone.wav"},
       0,
       "format: wav\nrate: 22050\nchannels: 1\nbits: 16\nframes: 11025\nseconds: 0.500000\n"
       "converts: yes\nsamples: 4800\n"
       "message: Resampling from 22050 Hz to 9600 Hz (11025 Bytes to 4800 Bytes)\n"},
      {{"--info", "tone.mp3"}, 0, "not a WAV or voice file; begins with ID3\n"},
      {{"--info", "deep.wav"},
       0,
       "format: wav\nrate: 44100\nchannels: 1\nbits: 24\nframes: 4410\nseconds: 0.100000\n"
       "converts: with --best\nsamples: 960\n"
       "message: WAV bytes per sample (3) not 1 (8-Bit) or 2 (16-Bit)\n"},
      {{"--info", "--", "tone.mp3"}, 0, "not a WAV or voice file; begins with ID3\n"},
      {{"--info"}, 1, testprogram::kBanner + testprogram::usage(VOXMILL_BIN)},
      {{"--info", "tone.wav", "tone"}, 1, testprogram::kBanner + testprogram::usage(VOXMILL_BIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testsupport::RunResult r = testsupport::run_program(VOXMILL_BIN, c.args, in_dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // This holds for the usage cases too: banner and usage go to standard output, with status 1.
    EXPECT_EQ(r.err, "");
  }
  // The shell is needed for the redirection; the program itself sees only "-" as the file's name.
  const testsupport::RunResult piped = testsupport::run_program(
      "/bin/sh", {"-c", "\"$0\" --info - < tone.mp3", VOXMILL_BIN}, in_dir);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "not a WAV or voice file; begins with ID3\n");
  // Exactly the three files made above may be there, after the refused command lines as well as
  // the answered ones.
  EXPECT_EQ(testsupport::list_dir(dir.path()),
            (std::vector<std::string>{"deep.wav", "tone.mp3", "tone.wav"}))
      << "--info wrote a file";
}

}  // namespace
