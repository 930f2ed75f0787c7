// Standard input as the source and standard output as the destination ("-"), through real pipes
// of a real shell: sox and ffmpeg writing a WAV file into voxmill, sox reading what voxmill
// writes, an empty input, a reader that stops early. Each pipe is held to the file route: the
// same bytes, the same messages with "-" for the name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "process.hpp"
#include "program.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::RunResult;
using testsupport::TempDir;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Replaces every `from` in `s` by `to`.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs `script` with /bin/sh in `dir`, VOXMILL naming the built program, TMPDIR a directory of
// its own (`tmp`, which the spool must leave empty), SIGPIPE at its default whatever the test
// runner inherited, and WAVSAMPLERATE set to `rate` (unset when empty).
RunResult shell(const TempDir& dir, const std::string& script, const std::string& rate = "") {
  testsupport::RunOptions options;
  options.cwd = dir.path();
  options.env_set = {std::string("VOXMILL=") + VOXMILL_BIN, "TMPDIR=" + dir.file("tmp")};
  if (rate.empty()) {
    options.env_unset = {"WAVSAMPLERATE"};
  } else {
    options.env_set.push_back("WAVSAMPLERATE=" + rate);
  }
  options.in_child = [] {
    std::signal(SIGPIPE, SIG_DFL);
    ::alarm(60);
  };
  return testsupport::run_program("/bin/sh", {"-c", script}, options);
}

class DriverStandardStreams : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.file("tmp").c_str(), 0700), 0); }
  void TearDown() override {
    EXPECT_EQ(testsupport::list_dir(dir_.file("tmp")), std::vector<std::string>{})
        << "the spool left a file behind";
  }
  TempDir dir_;
};

// sox and ffmpeg write a WAV file into a pipe without knowing its length (their input is a pipe
// too): voxmill reads it from standard input as the file they write when they can seek, and
// gives the same voice file.
TEST_F(DriverStandardStreams, SoxAndFfmpegWritingIntoStandardInputGiveTheFileRoutesVoiceFile) {
  testsupport::write_file(dir_.file("raw"), testsupport::signal_bytes(60000, 3));
  const struct {
    const char* name;
    std::string from_raw;  // reads the samples from IN, writes a WAV file to OUT
  } writers[] = {
      {"sox, 16-bit at 22050 Hz", "sox -t raw -r 22050 -e signed -b 16 -c 1 IN -t wav OUT"},
      {"sox, 8-bit stereo at 9600 Hz", "sox -t raw -r 9600 -e unsigned -b 8 -c 2 IN -t wav OUT"},
      {"ffmpeg, 16-bit at 8000 Hz", "ffmpeg -v error -f s16le -ar 8000 -ac 1 -i IN -f wav -y OUT"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string to_file = replace_all(replace_all(w.from_raw, "IN", "raw"), "OUT", "in.wav");
    const std::string to_pipe =
        "cat raw | " + replace_all(replace_all(w.from_raw, "IN", "-"), "OUT", "-");
    for (const char* type : {"1", "2"}) {
      SCOPED_TRACE(std::string("ConvType ") + type);
      const RunResult file =
          shell(dir_, to_file + " && \"$VOXMILL\" in.wav file " + type + " && rm in.wav");
      ASSERT_EQ(file.status, 0) << file.out << file.err;
      const RunResult pipe = shell(dir_, to_pipe + " | \"$VOXMILL\" - pipe " + type);
      ASSERT_EQ(pipe.status, 0) << pipe.out << pipe.err;
      EXPECT_EQ(pipe.out, replace_all(file.out, "in.wav to FILE.ZVD", "- to PIPE.ZVD"));
      const Bytes voice = testsupport::read_file(dir_.file("PIPE.ZVD"));
      EXPECT_GT(voice.size(), 1000u);
      EXPECT_TRUE(voice == testsupport::read_file(dir_.file("FILE.ZVD")));
    }
  }
}

// Into a pipe the WAV file's length fields are right at once (nothing can seek back), and it is
// the file route's file byte for byte; the voice file too. Every message goes to standard error,
// with "-" for the destination's name, and standard output carries the data alone.
TEST_F(DriverStandardStreams,
       StandardOutputCarriesTheFileRoutesBytesAndTheMessagesGoToStandardError) {
  testsupport::write_file(dir_.file("in.zvd"),
                          testsupport::zvd_file(2, testsupport::signal_bytes(30001, 4)));
  testsupport::write_file(
      dir_.file("in.wav"),
      testsupport::wav_file({1, 2, 11025, 2, 16}, testsupport::signal_bytes(40000, 5)));
  const struct {
    const char* name;
    const char* args;
    const char* rate;
    const char* file;  // what the file route writes
  } cases[] = {
      {"decoding at 9600 Hz", "in.zvd OUT 0", "", "OUT.WAV"},
      {"decoding at 8000 Hz", "in.zvd OUT 0", "8000", "OUT.WAV"},
      {"decoding at 44100 Hz", "in.zvd OUT 0", "44100", "OUT.WAV"},
      {"encoding to 2-bit codes", "in.wav OUT 1", "", "OUT.ZVD"},
      {"encoding to 3-bit codes", "in.wav OUT 2", "", "OUT.ZVD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult file = shell(dir_, std::string("\"$VOXMILL\" ") + c.args, c.rate);
    ASSERT_EQ(file.status, 0) << file.out;
    const Bytes expected = testsupport::read_file(dir_.file(c.file));
    const std::string dash = replace_all(c.args, " OUT ", " - ");
    const RunResult pipe = shell(dir_, "\"$VOXMILL\" " + dash + " | cat", c.rate);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_TRUE(pipe.out == text(expected)) << "other bytes than the file route's";
    EXPECT_EQ(pipe.err, replace_all(file.out, std::string(" to ") + c.file, " to -"));
    ASSERT_TRUE(testsupport::file_exists(dir_.file(c.file)));
    ::unlink(dir_.file(c.file).c_str());
    EXPECT_EQ(testsupport::list_dir(dir_.path()),
              (std::vector<std::string>{"in.wav", "in.zvd", "tmp"}));
  }

  // sox reads the WAV file from the pipe by its header and finds every sample in it.
  const RunResult sox =
      shell(dir_, "\"$VOXMILL\" in.zvd - 0 2>/dev/null | sox -t wav - -t raw - | wc -c", "22050");
  ASSERT_EQ(sox.status, 0) << sox.err;
  // 30001 bytes of 3-bit codes hold 80002 codes; at 22050 Hz they make 183754 samples.
  const std::size_t samples = std::size_t{80002} * 22050 / 9600;
  EXPECT_EQ(std::stoul(sox.out), samples);
  const RunResult info = shell(dir_, "\"$VOXMILL\" in.zvd - 0 2>/dev/null | sox --i -s -");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(std::stoul(info.out), 80002u);
}

// Standard input and output on both sides of a round trip, in sox's pipeline: the voice file
// made from a pipe and decoded into a pipe gives what the files give.
TEST_F(DriverStandardStreams, APipelineFromSoxThroughBothConversionsToSox) {
  testsupport::write_file(dir_.file("raw"), testsupport::signal_bytes(40000, 9));
  const char* sox_in = "sox -t raw -r 8000 -e signed -b 16 -c 1";
  const RunResult file = shell(dir_, std::string(sox_in) +
                                         " raw in.wav && \"$VOXMILL\" in.wav msg 2 && "
                                         "\"$VOXMILL\" MSG.ZVD back 0 && sox BACK.WAV -t raw "
                                         "file.raw && rm in.wav MSG.ZVD BACK.WAV");
  ASSERT_EQ(file.status, 0) << file.out << file.err;
  const RunResult pipe = shell(dir_, "cat raw | " + std::string(sox_in) +
                                         " - -t wav - | \"$VOXMILL\" - - 2 | \"$VOXMILL\" - - 0 | "
                                         "sox -t wav - -t raw -");
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  const Bytes expected = testsupport::read_file(dir_.file("file.raw"));
  EXPECT_GT(expected.size(), 10000u);
  EXPECT_TRUE(pipe.out == text(expected));
  EXPECT_EQ(testsupport::list_dir(dir_.path()),
            (std::vector<std::string>{"file.raw", "raw", "tmp"}));
}

// An empty standard input is refused as an empty file is: status 4, nothing created.
TEST_F(DriverStandardStreams, AnEmptyStandardInputIsRefusedAsAnEmptyFile) {
  testsupport::write_file(dir_.file("empty"), Bytes{});
  const struct {
    const char* type;
    const char* to;     // the destination
    std::string after;  // the messages after the banner
  } cases[] = {
      {"2", "out", "\nWAV file too small"},
      {"1", "-", "\nWAV file too small"},
      {"0", "out",
       "\nConverting @ to NOTHING, because the file is too short for a voice file header"},
      {"0", "-",
       "\nConverting @ to NOTHING, because the file is too short for a voice file header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " to " + c.to);
    const std::string args = std::string(" ") + c.to + " " + c.type;
    const RunResult file = shell(dir_, "\"$VOXMILL\" empty" + args);
    const RunResult pipe = shell(dir_, "printf '' | \"$VOXMILL\" -" + args);
    EXPECT_EQ(file.status, 4);
    EXPECT_EQ(pipe.status, 4);
    const bool to_stdout = std::string(c.to) == "-";
    EXPECT_EQ(to_stdout ? file.err : file.out,
              testprogram::kBanner + replace_all(c.after, "@", "empty"));
    EXPECT_EQ(to_stdout ? pipe.err : pipe.out,
              testprogram::kBanner + replace_all(c.after, "@", "-"));
    EXPECT_EQ(to_stdout ? pipe.out : pipe.err, "");
    EXPECT_EQ(testsupport::list_dir(dir_.path()), (std::vector<std::string>{"empty", "tmp"}));
  }
}

// A closed standard output is no place to write to, and a closed or failing standard input no
// source: "Can't write" or "Can't read" with "-", status 3, as cat and ffmpeg fail; nothing is
// created. (The program opens /dev/null on a closed descriptor, so that no file of its own can
// take it, and must not take it for an output that went anywhere.)
TEST_F(DriverStandardStreams, AClosedOrFailingStandardStreamIsAnError) {
  testsupport::write_file(dir_.file("in.zvd"),
                          testsupport::zvd_file(2, testsupport::signal_bytes(9000, 3)));
  testsupport::write_file(dir_.file("in.wav"),
                          testsupport::wav_file({}, testsupport::signal_bytes(9000, 4)));
  const struct {
    const char* run;
    const char* message;
    bool on_stderr;
  } cases[] = {
      {"\"$VOXMILL\" in.zvd - 0 >&-", "\nCan't write \"-\".", true},
      {"\"$VOXMILL\" in.wav - 2 >&-", "\nCan't write \"-\".", true},
      {"\"$VOXMILL\" - out 0 <&-", "\nCan't read \"-\".", false},
      {"\"$VOXMILL\" - out 2 <&-", "\nCan't read \"-\".", false},
      {"\"$VOXMILL\" - out 0 < tmp", "\nCan't read \"-\".", false},  // a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    const RunResult r = shell(dir_, c.run);
    EXPECT_EQ(r.status, 3);
    const std::string& messages = c.on_stderr ? r.err : r.out;
    ASSERT_GE(messages.size(), std::string(c.message).size()) << messages;
    EXPECT_EQ(messages.substr(messages.size() - std::string(c.message).size()), c.message);
    EXPECT_EQ(testsupport::list_dir(dir_.path()),
              (std::vector<std::string>{"in.wav", "in.zvd", "tmp"}));
  }
}

// A reader that stops early (`head -c 100`) ends the run with SIGPIPE's status, 141 in the
// shell, and nothing is left behind: not in the directory, not in TMPDIR. The outputs are far
// larger than a pipe holds, in both directions and through the engine.
TEST_F(DriverStandardStreams, AReaderThatStopsEarlyEndsTheRunWithSigpipe) {
  testsupport::write_file(dir_.file("in.zvd"),
                          testsupport::zvd_file(1, testsupport::signal_bytes(3u << 20, 6)));
  testsupport::write_file(
      dir_.file("in.wav"),
      testsupport::wav_file({1, 1, 9600, 2, 16}, testsupport::signal_bytes(20u << 20, 7)));
  for (const char* run : {"\"$VOXMILL\" in.zvd - 0", "\"$VOXMILL\" - - 0 < in.zvd",
                          "cat in.wav | \"$VOXMILL\" - - 1"}) {
    SCOPED_TRACE(run);
    const RunResult r =
        shell(dir_, std::string("{ ") + run + " 2>err; echo $? > status; } | head -c 100 | wc -c");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::stoul(r.out), 100u);
    EXPECT_EQ(text(testsupport::read_file(dir_.file("status"))), "141\n");
    EXPECT_EQ(text(testsupport::read_file(dir_.file("err"))).rfind(testprogram::kBanner, 0), 0u);
    ::unlink(dir_.file("status").c_str());
    ::unlink(dir_.file("err").c_str());
    EXPECT_EQ(testsupport::list_dir(dir_.path()),
              (std::vector<std::string>{"in.wav", "in.zvd", "tmp"}));
  }
}

// The input goes to a file, not to memory: 64 MB through standard input under an address space
// of 48 MB converts as the file does. Where TMPDIR leads nowhere the input cannot be taken in
// ("Can't open", status 2); a file named "-" is reached as "./-", on either side.
TEST_F(DriverStandardStreams, TheInputIsSpooledIntoTmpdirAndAFileNamedDashIsReachedAsDotSlashDash) {
  testsupport::write_file(
      dir_.file("in.wav"),
      testsupport::wav_file({1, 1, 9600, 2, 16}, testsupport::signal_bytes(64u << 20, 8)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::string limit = "ulimit -v 49152; ";
#else
  std::string limit;  // the sanitizers' shadow memory needs a larger address space
#endif
  if (const std::string unusable = testsupport::address_space_limits_unusable();
      !unusable.empty()) {
    std::printf("[ info ] the limit of 48 MB skipped: %s\n", unusable.c_str());
    limit.clear();
  }
  const RunResult spooled =
      shell(dir_, "cat in.wav | (" + limit + "exec \"$VOXMILL\" - spooled 2)");
  EXPECT_EQ(spooled.status, 0) << spooled.out;
  const RunResult file = testprogram::run({dir_.file("in.wav"), dir_.file("file"), "2"});
  ASSERT_EQ(file.status, 0) << file.out;
  EXPECT_TRUE(testsupport::read_file(dir_.file("SPOOLED.ZVD")) ==
              testsupport::read_file(dir_.file("FILE.ZVD")));

  const RunResult nowhere = shell(dir_, "TMPDIR=\"$PWD/none\" \"$VOXMILL\" - out 2 < in.wav");
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.out, testprogram::kBanner + "\nCan't open \"-\".");

  ASSERT_EQ(::rename(dir_.file("FILE.ZVD").c_str(), dir_.file("-").c_str()), 0);
  const RunResult dashes = shell(dir_, "\"$VOXMILL\" ./- ./- 0");
  EXPECT_EQ(dashes.status, 0) << dashes.out;
  EXPECT_EQ(dashes.out, testprogram::kBanner + "\nConverting ./- to ./-.WAV");
  EXPECT_EQ(dashes.err, "");
  EXPECT_TRUE(testsupport::file_exists(dir_.file("-.WAV")));
}

}  // namespace
