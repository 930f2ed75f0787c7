/*
 * Checks that the wide sample forms reach the encoder without losing precision, at two levels. In
 * process, small WAV files built byte by byte go through check_wav, whose WavInput then feeds a
 * TargetStream, and the integers that come out are compared with target_of on the expected values.
 * End to end, outside tools write one sound in many forms, and the built program must turn each
 * into the voice file it makes from the 16-bit original. The second test needs soxr, sox, ffmpeg,
 * sndfile-convert and python3, and does all its work in one temporary directory.
 */
#include "best_targets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "input_file.hpp"
#include "process.hpp"
#include "soxr_rate.hpp"
#include "tempdir.hpp"
#include "trellis.hpp"
#include "wav_loader.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::WavLayout;

// Packs the floats as a WAV data chunk holds them, by bit pattern and low byte first, so that NaN
// and values beyond full scale arrive unchanged: 0.5f is 0x3F000000 and becomes 00 00 00 3F.
Bytes f32(std::initializer_list<float> values) {
  Bytes b;
  for (const float v : values) {
    std::uint8_t le[4];
    bytes::put_u32le(le, std::bit_cast<std::uint32_t>(v));
    b.insert(b.end(), le, le + 4);
  }
  return b;
}

// The 64-bit counterpart of f32: the low word goes first and the high word four bytes on, which
// makes the whole value little-endian. 0.25 is 0x3FD0000000000000 and becomes six zero bytes, then
// D0 3F.
Bytes f64(std::initializer_list<double> values) {
  Bytes b;
  for (const double v : values) {
    const auto u = std::bit_cast<std::uint64_t>(v);
    std::uint8_t le[8];
    bytes::put_u32le(le, static_cast<std::uint32_t>(u));
    bytes::put_u32le(le + 4, static_cast<std::uint32_t>(u >> 32));
    b.insert(b.end(), le, le + 8);
  }
  return b;
}

// Every sample form --best reads, at 9600 Hz (no rate conversion): each frame's target is that
// of its mean on the 16-bit scale, with the bits below it kept.
TEST(BestTargets, ReadsEverySampleFormAtFullPrecision) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Expected values are the stored integer divided down to 16-bit units: the 24-bit bytes 56 34 12
  // are 0x123456, and over 256 that is about 4660.34; the 8-bit 255 is (255 - 128) * 256 = 32512.
  // The fourth header field is the whole frame (6) in the stereo 24-bit case but one channel's
  // sample (8) in the stereo 64-bit case, whose 16 data bytes must still count as one frame.
  const struct {
    const char* name;
    std::vector<std::uint8_t> fmt;
    Bytes data;
    std::vector<double> expected;  // per frame, on the 16-bit scale
  } cases[] = {
      {"8-bit", testsupport::fmt_block({1, 1, 9600, 1, 8}), {0, 128, 255}, {-32768, 0, 32512}},
      {"16-bit",
       testsupport::fmt_block({1, 1, 9600, 2, 16}),
       {0x34, 0x12, 0xFF, 0xFF},
       {0x1234, -1}},
      {"24-bit",
       testsupport::fmt_block({1, 1, 9600, 3, 24}),
       {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F},
       {0x123456 / 256.0, -1 / 256.0, -32768, 0x7FFFFF / 256.0}},
      {"32-bit",
       testsupport::fmt_block({1, 1, 9600, 4, 32}),
       {0x78, 0x56, 0x34, 0x12, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80},
       {0x12345678 / 65536.0, -0.5, -32768}},
      {"32-bit float, beyond full scale clipped and NaN silent",
       testsupport::fmt_block({3, 1, 9600, 4, 32}),
       f32({0.5f, -1.0f, 0.1f, 2.0f, -7.5f, nan}),
       {16384, -32768, static_cast<double>(0.1f) * 32768, 32767, -32768, 0}},
      {"64-bit float",
       testsupport::fmt_block({3, 1, 9600, 8, 64}),
       f64({0.25, -0.123456789}),
       {8192, -0.123456789 * 32768}},
      {"extensible 24-bit PCM",
       testsupport::fmt_block({0xFFFE, 1, 9600, 3, 24}, 1),
       {0x01, 0x00, 0x01},
       {0x010001 / 256.0}},
      {"extensible 32-bit float",
       testsupport::fmt_block({0xFFFE, 1, 9600, 4, 32}, 3),
       f32({-0.25f}),
       {-8192}},
      {"stereo 24-bit, the frame size in the header: the channels' mean",
       testsupport::fmt_block({1, 2, 9600, 6, 24}),
       {0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80},
       {(256 + 1 / 256.0) / 2, (-1 / 256.0 - 32768) / 2}},
      {"stereo 64-bit float",
       testsupport::fmt_block({3, 2, 9600, 8, 64}),
       f64({0.5, -0.25}),
       {(16384 - 8192) / 2.0}},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.wav");
    testsupport::write_file(path, testsupport::riff_file({{"fmt ", c.fmt}, {"data", c.data}}));
    voxmill::InputFile fp;
    ASSERT_TRUE(fp.open(path));
    voxmill::WavInput in{};
    ASSERT_EQ(voxmill::check_wav(fp, in, true), voxmill::WavReason::kKept);
    // This has to stop the test on a mismatch, because the loop below runs over in.count frames
    // and indexes c.expected with the same number.
    ASSERT_EQ(in.count, c.expected.size());
    voxmill::TargetStream stream(fp, in, 0);
    std::vector<std::int32_t> got(in.count);
    ASSERT_TRUE(stream.get(0, in.count, got.data()));
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Both sides are integers that went through the same rounding, so they are compared exactly,
      // with no tolerance.
      EXPECT_EQ(got[i], voxmill::target_of(static_cast<float>(c.expected[i]))) << "frame " << i;
    }
  }
}

// The wider forms as recording tools write them, each from one 16-bit sound (which they hold
// exactly): --best encodes every one of them to the voice file of the 16-bit sound, the default
// path keeps the design's refusal, and --info tells them apart.
TEST(BestTargetsProgram, FilesOfEveryWriterEncodeAsTheir16BitSound) {
  // The sources are at 8000 Hz, so --best has to convert their rate. The other tools get no such
  // check: if one is missing, the script fails and so does the test.
  if (!voxmill::soxr_loaded()) GTEST_SKIP() << "no libsoxr.so.0 to run --best with";
  testsupport::TempDir dir;
  testsupport::RunOptions in_dir;
  in_dir.cwd = dir.path();
  // A value set in the caller's environment would otherwise be passed on to the programs run here.
  in_dir.env_unset = {"WAVSAMPLERATE"};
  // Python's struct for the forms the tools do not write: an extensible block of 24-bit PCM
  // and one of 32-bit floats, stereo, from the 16-bit file's samples.
  const char* python =
      "import struct, sys, wave\n"
      "w = wave.open('s16-2.wav'); n = w.getnframes(); raw = w.readframes(n)\n"
      "s = struct.unpack('<%dh' % (2 * n), raw)\n"
      "def ext(name, bits, sub, data):\n"
      "    align = 2 * bits // 8\n"
      "    fmt = struct.pack('<HHIIHHHHI', 0xFFFE, 2, 8000, 8000 * align, align, bits, 22, bits,"
      " 3) + struct.pack('<H', sub) + bytes.fromhex('000000001000800000aa00389b71')\n"
      "    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' +"
      " struct.pack('<I', len(data)) + data\n"
      "    open(name, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)\n"
      "ext('py24-2.wav', 24, 1, b''.join(struct.pack('<i', v << 8)[:3] for v in s))\n"
      "ext('pyf32-2.wav', 32, 3, b''.join(struct.pack('<f', v / 32768) for v in s))\n";
  // sndfile-convert scales floats to a peak of full scale: the sound's first sample is -32768.
  const char* full_scale =
      "import sys\n"
      "for name in sys.argv[1:]:\n"
      "    d = bytearray(open(name, 'rb').read()); d[44:46] = b'\\x00\\x80'\n"
      "    open(name, 'wb').write(d)\n";
  // The 16-bit files are made and patched before anything is converted from them, so every form
  // carries the patched first sample. Each command ends in && so that the first failure becomes
  // the script's status.
  std::string script =
      "sox -n -r 8000 -b 16 -c 1 s16-1.wav synth 0.4 sine 310 gain -4 && "
      "sox -n -r 8000 -b 16 -c 2 s16-2.wav synth 0.4 sine 310 sine 1330 gain -4 "
      "&& python3 -c \"$1\" s16-1.wav s16-2.wav && ";
  for (const int ch : {1, 2}) {
    const std::string c = std::to_string(ch);
    const std::string s16 = "s16-" + c + ".wav";
    for (const auto& [tool, forms] :
         std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
             {"sox",
              {{"24", "-b 24"},
               {"32", "-b 32"},
               {"f32", "-e floating-point -b 32"},
               {"f64", "-e floating-point -b 64"}}},
             {"ffmpeg",
              {{"24", "pcm_s24le"},
               {"32", "pcm_s32le"},
               {"f32", "pcm_f32le"},
               {"f64", "pcm_f64le"}}},
             {"sndfile",
              {{"24", "-pcm24"}, {"32", "-pcm32"}, {"f32", "-float32"}, {"f64", "-float64"}}}}) {
      for (const auto& [name, option] : forms) {
        // The names must match those put together again in the checking loop, such as sox24-1.wav
        // for sox, 24 bits, mono.
        const std::string out = tool + name + "-" + c + ".wav";
        if (tool == "sox") script += "sox " + s16 + " " + option + " " + out + " && ";
        if (tool == "ffmpeg") {
          script += "ffmpeg -v error -i " + s16 + " -c:a " + option + " -y " + out + " && ";
        }
        if (tool == "sndfile")
          script += "sndfile-convert " + option + " " + s16 + " " + out + " && ";
      }
    }
  }
  script += "python3 -c \"$0\"";
  // With sh -c, the first argument after the script is $0 and the next $1, so python is the $0 run
  // last and full_scale the $1 run near the start.
  const testsupport::RunResult made =
      testsupport::run_program("/bin/sh", {"-c", script, python, full_scale}, in_dir);
  ASSERT_EQ(made.status, 0) << made.err;

  for (const int ch : {1, 2}) {
    const std::string c = std::to_string(ch);
    const testsupport::RunResult ref = testsupport::run_program(
        VOXMILL_BIN, {"--best", "s16-" + c + ".wav", "ref" + c, "2"}, in_dir);
    ASSERT_EQ(ref.status, 0) << ref.out;
    // The program was given ref1 or ref2 and writes the name in capitals with .ZVD added.
    const Bytes expected = testsupport::read_file(dir.file("REF" + c + ".ZVD"));
    std::vector<std::string> files;
    for (const char* tool : {"sox", "ffmpeg", "sndfile"}) {
      for (const char* form : {"24", "32", "f32", "f64"}) files.push_back(std::string(tool) + form);
    }
    // The Python script writes only stereo files, so these two have no mono version.
    if (ch == 2) files.insert(files.end(), {"py24", "pyf32"});
    for (const std::string& f : files) {
      const std::string wav = f + "-" + c + ".wav";
      SCOPED_TRACE(wav);
      const testsupport::RunResult best =
          testsupport::run_program(VOXMILL_BIN, {"--best", wav, "out", "2"}, in_dir);
      // Every form is written to the same OUT.ZVD, so a run that wrote nothing could leave an
      // earlier match in place; the status tells the two apart.
      EXPECT_EQ(best.status, 0) << best.out;
      EXPECT_TRUE(testsupport::read_file(dir.file("OUT.ZVD")) == expected);
      const testsupport::RunResult plain =
          testsupport::run_program(VOXMILL_BIN, {wav, "plain", "2"}, in_dir);
      EXPECT_EQ(plain.status, 4);
      EXPECT_NE(plain.out.find("\nWAV bytes per sample ("), std::string::npos) << plain.out;
      const testsupport::RunResult info =
          testsupport::run_program(VOXMILL_BIN, {"--info", wav}, in_dir);
      // The tone lasts 0.4 s, or 3200 frames at 8000 Hz, which makes 3200 * 9600 / 8000 = 3840
      // samples, for mono and stereo alike.
      EXPECT_NE(
          info.out.find("\nconverts: with --best\nsamples: 3840\nmessage: WAV bytes per sample ("),
          std::string::npos)
          << info.out;
    }
  }
}

}  // namespace
