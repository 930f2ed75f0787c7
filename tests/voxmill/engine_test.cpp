// The engine's decoding and encoding held byte for byte to the serial paths: random and
// adversarial inputs (noise, full-scale square waves, silence, random code bytes, and inputs
// whose states never meet), both code sizes, ROM versions with and without the leak (NaN and
// odd ones too), several output rates, chunk boundaries at every position of the bit packing,
// on one worker (the calling thread), two and many, whatever the CPUs of the machine, and on
// one CPU; its output at offsets and in order (a FIFO); a source cut short and a full disk; and
// the built program on a file and a pipe.
#include "engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "best_encode.hpp"
#include "codec.hpp"
#include "console.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "encode_lanes.hpp"
#include "input_file.hpp"
#include "memory_file.hpp"
#include "output_file.hpp"
#include "process.hpp"
#include "tempdir.hpp"
#include "wav_header.hpp"
#include "wav_loader.hpp"
#include "zvd.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& s : b) s = static_cast<std::uint8_t>(rng());
  return b;
}

// Full-scale square waves whose period changes every few thousand samples.
Bytes squares(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  std::size_t period = 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 5000 == 0) period = 2 + rng() % 200;
    b[i] = (i / (period / 2 + 1)) % 2 == 0 ? 0 : 255;
  }
  return b;
}

// Speech-like harmonics under a syllable envelope.
Bytes voice(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 9600;
    const double env = 0.5 - 0.5 * std::cos(2 * 3.14159265358979 * 4.0 * t);
    b[i] = static_cast<std::uint8_t>(
        std::lround(128 + 110 * env * std::sin(2 * 3.14159265358979 * 180 * t)));
  }
  return b;
}

// A run of the program's own path with the engine's thread count and chunk length; restores
// the setting afterwards.
struct EngineSetting {
  EngineSetting(unsigned threads, std::uint64_t chunk) { engine_config = {threads, chunk}; }
  ~EngineSetting() { engine_config = {}; }
  EngineSetting(const EngineSetting&) = delete;
  EngineSetting& operator=(const EngineSetting&) = delete;
};

// A chunk longer than any input here: the serial path, which the engine takes from two chunks.
constexpr std::uint64_t kSerial = std::uint64_t{1} << 40;

// One worker (the calling thread, each chunk's start state known before it begins), two, and
// many (chunks begun from a guess, steps run by another chunk's thread).
constexpr unsigned kThreads[] = {1, 2, 5};

// The calling thread (and the threads it starts) on one CPU while it lives.
struct OneCpu {
  OneCpu() {
    sched_getaffinity(0, sizeof old, &old);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &old)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCpu() { sched_setaffinity(0, sizeof old, &old); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  cpu_set_t old;
};

Bytes voice_file(std::uint16_t comp, const Bytes& codes) {
  ZVD hd = zvd;
  hd.comp = comp;
  Bytes b(kZvdHeaderSize);
  put_zvd_header(hd, b.data());
  b.insert(b.end(), codes.begin(), codes.end());
  return b;
}

struct Result {
  int status;
  Bytes bytes;
  std::string printed;
  CodecState end;
};

// Runs run(out, fn) with the output in a file in memory (written at offsets), or, `piped`, on
// standard output ("-", written in order) into a pipe that a thread drains; returns the bytes
// written.
template <typename Run>
Bytes written(bool piped, Run&& run) {
  if (!piped) {
    testsupport::MemoryFile into;
    {
      OutputFile out(into.fd());
      run(out, std::string("out"));
    }
    return into.bytes();
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(ends[1], 1);
  ::close(ends[1]);
  Bytes got;
  std::thread reader([&] {
    std::uint8_t buf[1 << 16];
    for (ssize_t n = 0; (n = ::read(ends[0], buf, sizeof buf)) > 0;)
      got.insert(got.end(), buf, buf + n);
  });
  {
    OutputFile out;
    run(out, std::string("-"));
  }
  // The pipe's last writer goes: the reader meets its end.
  ::dup2(saved, 1);
  ::close(saved);
  reader.join();
  ::close(ends[0]);
  return got;
}

Result decode(const Bytes& file, std::uint32_t freq, double rom, bool piped = false) {
  reset_codec();
  reset_zvd();
  rom_version = rom;
  InputFile src;
  src.adopt(testsupport::memory_source(file), "in.zvd");
  Result r{};
  r.bytes = written(piped, [&](OutputFile& out, std::string fn) {
    console::Capture cap;
    r.status = zvd2wav(fn, src, freq, out);
    r.printed = cap.text();
  });
  r.end = codec_state();
  return r;
}

Bytes wav_file(const Bytes& samples) {
  WAV_HD hd = initial_wav();
  hd.data_length = static_cast<std::uint32_t>(samples.size());
  hd.main_length = hd.data_length + 36;
  Bytes b(kWavHeaderSize);
  put_wav_header(hd, b.data());
  b.insert(b.end(), samples.begin(), samples.end());
  return b;
}

Result encode(const Bytes& samples, std::uint16_t type, double rom, bool piped = false) {
  reset_codec();
  reset_zvd();
  rom_version = rom;
  const Bytes file = wav_file(samples);
  InputFile src;
  src.adopt(testsupport::memory_source(file), "in.wav");
  WavInput in{};
  in.hd = get_wav_header(file.data());
  in.offset = kWavHeaderSize;
  in.size = in.frames = in.count = static_cast<std::uint32_t>(samples.size());
  Result r{};
  r.bytes = written(piped, [&](OutputFile& out, std::string fn) {
    console::Capture cap;
    r.status = voxmill(src, in, type, fn, out);
    r.printed = cap.text();
  });
  r.end = codec_state();
  return r;
}

void expect_same(const Result& serial, const Result& parallel) {
  EXPECT_EQ(parallel.status, serial.status);
  EXPECT_EQ(parallel.printed, serial.printed);
  ASSERT_EQ(parallel.bytes.size(), serial.bytes.size());
  EXPECT_TRUE(parallel.bytes == serial.bytes);
  EXPECT_EQ(parallel.end.est, serial.end.est);
  EXPECT_EQ(parallel.end.delta, serial.end.delta);
}

const double kRoms[] = {6.11, 6.1, std::numeric_limits<double>::quiet_NaN(), 7.5};

// The encoder's code bytes of `samples`, for the decoder's inputs.
Bytes codes_of(const Bytes& samples, std::uint8_t comp, double rom) {
  reset_codec();
  rom_version = rom;
  start_codec(comp);
  Bytes out(max_code_bytes(samples.size()));
  out.resize(to_adpcm_block(samples.data(), samples.size(), out.data()));
  reset_codec();
  return out;
}

struct Input {
  const char* name;
  Bytes data;
};

// Decoder inputs: codes of speech, noise (3-bit codes of noise never meet from a guess),
// square waves and silence, and random code bytes.
std::vector<Input> decoder_inputs(std::uint8_t comp, std::size_t samples) {
  return {{"voice", codes_of(voice(samples), comp, 6.11)},
          {"noise", codes_of(noise(samples, 1), comp, 6.11)},
          {"squares", codes_of(squares(samples, 2), comp, 6.1)},
          {"silence", codes_of(Bytes(samples, 128), comp, 6.11)},
          {"random bytes", noise(samples * (comp + 1) / 8, 3)}};
}

Result serial_decode(const Bytes& file, std::uint32_t freq, double rom) {
  const EngineSetting serial(1, kSerial);
  return decode(file, freq, rom);
}

Result serial_encode(const Bytes& samples, std::uint16_t type, double rom) {
  const EngineSetting serial(1, kSerial);
  return encode(samples, type, rom);
}

// Chunks of every length modulo the packing group (8 or 4 codes), shorter and longer than the
// blocks between the kept states; the shortest ones on a short stretch. Each length takes the
// next of kThreads, so every input meets each count.
constexpr std::uint64_t kShortChunks[] = {1, 2, 3, 5, 6, 7, 9, 12};
constexpr std::uint64_t kLongChunks[] = {4095, 4097, 8190, 12291, 12292, 20003, 20004};

// The thread count for the i-th chunk length.
unsigned threads_for(std::size_t i) { return kThreads[i % std::size(kThreads)]; }

TEST(EngineDecoding, EveryInputRomRateAndChunkGivesTheSerialBytes) {
  for (const std::uint8_t comp : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const Input& in : decoder_inputs(comp, 60000)) {
      const Bytes file = voice_file(comp, in.data);
      const Bytes short_file(file.begin(), file.begin() + kZvdHeaderSize + 301);
      for (const double rom : kRoms) {
        for (const std::uint32_t freq : {9600u, 44100u, 7000u, 150u}) {
          SCOPED_TRACE(testing::Message()
                       << in.name << " comp " << int{comp} << " rom " << rom << " freq " << freq);
          const Result serial = serial_decode(file, freq, rom);
          ASSERT_EQ(serial.status, 0);
          for (std::size_t i = 0; i < std::size(kLongChunks); ++i) {
            SCOPED_TRACE(testing::Message() << kLongChunks[i] << ", " << threads_for(i));
            const EngineSetting p(threads_for(i), kLongChunks[i]);
            expect_same(serial, decode(file, freq, rom));
          }
          const Result serial_short = serial_decode(short_file, freq, rom);
          for (std::size_t i = 0; i < std::size(kShortChunks); ++i) {
            SCOPED_TRACE(testing::Message() << kShortChunks[i] << ", " << threads_for(i));
            const EngineSetting p(threads_for(i), kShortChunks[i]);
            expect_same(serial_short, decode(short_file, freq, rom));
          }
        }
      }
    }
  }
}

// A chunk's whole multiples of eight blocks are decoded as eight stretches side by side where
// the processor can: every stretch held to the one before it, from a guess and, for the first
// chunk of the longest, from the true start state, on one worker (every chunk from its true
// state), two (a chunk's state there before it begins, often) and many. The rest of a chunk
// (40000 and 100003 codes a chunk), and the last chunk, shorter, take the single run.
TEST(EngineDecoding, ChunksDecodedInLanesGiveTheSerialBytes) {
  constexpr std::uint64_t kLaneChunks[] = {32768, 40000, 65536, 100003, 131072};
  for (const std::uint8_t comp : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const Input& in : decoder_inputs(comp, 3 * 131072 + 1000)) {
      const Bytes file = voice_file(comp, in.data);
      for (const double rom : {6.11, 7.5, 6.1}) {
        for (const std::uint32_t freq : {9600u, 44100u, 7000u}) {
          SCOPED_TRACE(testing::Message()
                       << in.name << " comp " << int{comp} << " rom " << rom << " freq " << freq);
          const Result serial = serial_decode(file, freq, rom);
          ASSERT_EQ(serial.status, 0);
          for (const std::uint64_t chunk : kLaneChunks) {
            for (const unsigned threads : kThreads) {
              SCOPED_TRACE(testing::Message() << chunk << " codes a chunk, " << threads);
              const EngineSetting p(threads, chunk);
              expect_same(serial, decode(file, freq, rom));
            }
          }
        }
      }
    }
  }
}

// Encoder inputs: speech, noise, square waves, silence.
std::vector<Input> encoder_inputs(std::size_t samples) {
  return {{"voice", voice(samples)},
          {"noise", noise(samples, 4)},
          {"squares", squares(samples, 5)},
          {"silence", Bytes(samples, 128)}};
}

TEST(EngineEncoding, EveryInputRomCodeSizeAndChunkGivesTheSerialBytes) {
  for (const Input& in : encoder_inputs(60000)) {
    const Bytes short_in(in.data.begin(), in.data.begin() + 301);
    for (const std::uint16_t type : {std::uint16_t{1}, std::uint16_t{2}}) {
      for (const double rom : kRoms) {
        SCOPED_TRACE(testing::Message() << in.name << " type " << type << " rom " << rom);
        const Result serial = serial_encode(in.data, type, rom);
        ASSERT_EQ(serial.status, 0);
        for (std::size_t i = 0; i < std::size(kLongChunks); ++i) {
          SCOPED_TRACE(testing::Message() << kLongChunks[i] << ", " << threads_for(i));
          const EngineSetting p(threads_for(i), kLongChunks[i]);
          const Result par = encode(in.data, type, rom);
          expect_same(serial, par);
          EXPECT_EQ(par.end, serial.end);  // the packer's bits left over included
        }
        const Result serial_short = serial_encode(short_in, type, rom);
        for (std::size_t i = 0; i < std::size(kShortChunks); ++i) {
          SCOPED_TRACE(testing::Message() << kShortChunks[i] << ", " << threads_for(i));
          const EngineSetting p(threads_for(i), kShortChunks[i]);
          const Result par = encode(short_in, type, rom);
          expect_same(serial_short, par);
          EXPECT_EQ(par.end, serial_short.end);
        }
      }
    }
  }
}

// A job that codes nothing and records how the engine calls it: every chunk read, guessed (or
// not), stepped, settled and rendered once, in that order; never two calls for one chunk at
// once; the steps one at a time in chunk order, each told whether its guess ran; render asked
// for the pieces of its chunk's span in order; a failure planted at one chunk's read or step.
// Chunk k writes (k × 7) % 5 × 1000 + k bytes (none for some), byte i of the output being
// i × 131 mod 251; with `in_place`, the odd chunks' output lies in place, asked for once
// settled.
class ProbeJob final : public ChunkJob {
 public:
  ProbeJob(std::uint64_t chunks, std::uint64_t fail_read, std::uint64_t throw_step,
           bool in_place = false)
      : fail_read_(fail_read),
        throw_step_(throw_step),
        chunks_(chunks),
        in_place_(in_place),
        calls_(chunks) {
    for (std::uint64_t k = 0; k < chunks; ++k) {
      begin_.push_back(total_);
      total_ += (k * 7) % 5 * 1000 + k;
    }
    begin_.push_back(total_);
    for (std::uint64_t i = 0; i < total_; ++i) bytes_.push_back(byte_at(i));
  }

  static std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>(i * 131 % 251); }
  std::uint64_t total() const { return total_; }

  std::uint64_t chunks() const override { return chunks_; }
  void make_workers(unsigned workers) override {
    EXPECT_EQ(workers_, 0u) << "make_workers called twice";
    EXPECT_GE(workers, 1u);
    workers_ = workers;
  }
  OutputSpan output(std::uint64_t k) const override { return {begin_[k], begin_[k + 1]}; }
  bool read(unsigned worker, std::uint64_t k) override {
    const Enter e(*this, worker, k, Call::kRead);
    return k != fail_read_;
  }
  void guess(unsigned worker, std::uint64_t k) override {
    const Enter e(*this, worker, k, Call::kGuess);
    calls_[k].guessed = true;
  }
  void step(unsigned worker, std::uint64_t k, bool guessed) override {
    const Enter e(*this, worker, k, Call::kStep);
    EXPECT_EQ(steps_running_.fetch_add(1), 0) << "two steps at once, chunk " << k;
    EXPECT_EQ(next_step_.load(), k) << "steps out of order";
    EXPECT_EQ(guessed, calls_[k].guessed) << "chunk " << k;
    next_step_.store(k + 1);
    steps_running_.fetch_sub(1);
    if (k == throw_step_) throw std::bad_alloc();
  }
  void settle(unsigned worker, std::uint64_t k) override {
    const Enter e(*this, worker, k, Call::kSettle);
  }
  const std::uint8_t* render(unsigned worker, std::uint64_t k, std::uint64_t from, std::uint64_t to,
                             std::uint8_t* room) override {
    const Enter e(*this, worker, k, Call::kRender);
    EXPECT_EQ(from, calls_[k].rendered_to) << "chunk " << k << " rendered out of order";
    EXPECT_LT(from, to);
    EXPECT_LE(to, begin_[k + 1]);
    calls_[k].rendered_to = to;
    for (std::uint64_t i = from; i < to; ++i) room[i - from] = byte_at(i);
    return room;
  }
  const std::uint8_t* in_place(unsigned worker, std::uint64_t k, std::uint64_t from,
                               std::uint64_t to) const override {
    EXPECT_LT(worker, workers_);
    const Calls& c = calls_[k];
    EXPECT_GE(c.last, Call::kSettle) << "chunk " << k << " asked for in place before settled";
    EXPECT_LT(from, to);
    EXPECT_LE(to, begin_[k + 1]);
    if (!in_place_ || k % 2 == 0) return nullptr;
    return bytes_.data() + from;
  }

  // After the run: `steps` steps ran (at most that many where `exact` is false: a failure
  // stops the chunks in flight), none for a later chunk; with `written`, every chunk went
  // through every call, its whole span rendered (none for an empty span).
  void expect_steps(std::uint64_t steps, bool exact, bool written) const {
    if (exact) {
      EXPECT_EQ(next_step_.load(), steps);
    } else {
      EXPECT_LE(next_step_.load(), steps);
    }
    for (std::uint64_t k = 0; k < chunks_; ++k) {
      SCOPED_TRACE(testing::Message() << "chunk " << k);
      const Calls& c = calls_[k];
      if (k >= next_step_.load()) {
        EXPECT_LT(c.last, Call::kStep);
      }
      if (!written) continue;
      // Output in place is rendered only where another thread was writing.
      if (in_place_ && k % 2 == 1) continue;
      EXPECT_EQ(c.last, begin_[k + 1] > begin_[k] ? Call::kRender : Call::kSettle);
      if (begin_[k + 1] > begin_[k]) {
        EXPECT_EQ(c.rendered_to, begin_[k + 1]);
      }
    }
  }

 private:
  enum class Call { kNone, kRead, kGuess, kStep, kSettle, kRender };
  struct Calls {
    std::atomic<int> active{0};
    Call last = Call::kNone;
    bool guessed = false;
    std::uint64_t rendered_to = 0;
  };
  // One call for chunk k: none other for it at the same time, and in the order of the calls.
  struct Enter {
    Enter(ProbeJob& job, unsigned worker, std::uint64_t k, Call call) : c(job.calls_[k]) {
      EXPECT_LT(worker, job.workers_);
      EXPECT_EQ(c.active.fetch_add(1), 0) << "two calls at once for chunk " << k;
      const bool in_order = call == Call::kRender ? c.last >= Call::kSettle
                            : call == Call::kStep ? c.last == Call::kRead || c.last == Call::kGuess
                                                  : c.last < call;
      EXPECT_TRUE(in_order) << "chunk " << k << ": call " << static_cast<int>(call) << " after "
                            << static_cast<int>(c.last);
      if (call == Call::kRender && c.last != Call::kRender) c.rendered_to = job.begin_[k];
      c.last = call;
    }
    ~Enter() { c.active.fetch_sub(1); }
    Calls& c;
  };

  std::uint64_t fail_read_;
  std::uint64_t throw_step_;
  std::uint64_t chunks_;
  bool in_place_;
  std::uint64_t total_ = 0;
  std::vector<std::uint64_t> begin_;
  Bytes bytes_;
  std::vector<Calls> calls_;
  unsigned workers_ = 0;
  std::atomic<std::uint64_t> next_step_{0};
  std::atomic<int> steps_running_{0};
};

// The engine as a job sees it, on one worker, two and many, at offsets and in order, its
// output rendered or some of it in place: every call in its place, the output the chunks'
// spans end to end; a failed read or a step that throws ends the run with it, no step after
// it runs, and what failed first wins (a step that throws before the chunk whose read would
// fail is taken).
TEST(Engine, AJobIsCalledInOrderAndTheFirstFailureWins) {
  constexpr std::uint64_t kChunks = 40;
  constexpr std::uint64_t kNever = ~std::uint64_t{0};
  const struct {
    const char* name;
    std::uint64_t fail_read;
    std::uint64_t throw_step;
    EngineEnd end;
    bool thrown;
    std::uint64_t done;  // the steps that run (at most, on several threads)
  } cases[] = {
      {"every chunk", kNever, kNever, EngineEnd::kDone, false, kChunks},
      {"the read of chunk 17 fails", 17, kNever, EngineEnd::kSourceFailed, false, 17},
      {"the step of chunk 9 throws", kNever, 9, EngineEnd::kDone, true, 10},
      {"chunk 4's step throws before chunk 30's read fails", 30, 4, EngineEnd::kDone, true, 5},
      {"chunk 3's read fails before chunk 20's step throws", 3, 20, EngineEnd::kSourceFailed, false,
       3},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : kThreads) {
      for (const bool piped : {false, true}) {
        for (const bool in_place : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << c.name << ", " << threads << " threads" << (piped ? ", piped" : "")
                       << (in_place ? ", in place" : ""));
          const EngineSetting p(threads, 0);
          ProbeJob job(kChunks, c.fail_read, c.throw_step, in_place);
          EngineEnd end = EngineEnd::kDone;
          bool thrown = false;
          const Bytes out = written(piped, [&](OutputFile& o, const std::string& fn) {
            if (fn == "-") {
              o.open_standard_output();
            } else {
              ASSERT_TRUE(o.create(fn));
            }
            try {
              end = run_chunks(job, o);
            } catch (const std::bad_alloc&) {
              thrown = true;
            }
            o.close();
          });
          EXPECT_EQ(end, c.end);
          EXPECT_EQ(thrown, c.thrown);
          const bool all = c.done == kChunks;
          job.expect_steps(c.done, all || threads == 1, all);
          if (all) {
            ASSERT_EQ(out.size(), job.total());
            for (std::uint64_t i = 0; i < out.size(); ++i) {
              if (out[i] != ProbeJob::byte_at(i)) {
                ADD_FAILURE() << "byte " << i;
                break;
              }
            }
          }
        }
      }
    }
  }
}

// Sets the encoder's lane form while it lives.
struct FormSetting {
  explicit FormSetting(LaneForm f) { encode_lane_form = f; }
  ~FormSetting() { encode_lane_form = LaneForm::kAuto; }
  FormSetting(const FormSetting&) = delete;
  FormSetting& operator=(const FormSetting&) = delete;
};

// Chunks of eight blocks and more are encoded as eight stretches side by side, in every form this
// processor has: every stretch held to the one before it, from a guess and from the true start
// state, on one worker (every chunk from its true state), two and many; a chunk longer than its
// part in lanes finishes in the single run, and one that begins inside a byte of the code stream
// (3-bit codes, chunks of 32772) takes the single run whole. The last chunk, shorter, too.
TEST(EngineEncoding, ChunksEncodedInLanesGiveTheSerialBytes) {
  constexpr std::uint64_t kLaneChunks[] = {32768, 32772, 65536, 110000};
  const struct {
    const char* name;
    LaneForm form;
  } forms[] = {{"plain", LaneForm::kPlain}, {"sse2", LaneForm::kSse2}, {"avx2", LaneForm::kAvx2}};
  for (const Input& in : encoder_inputs(3 * 110000 + 1001)) {
    for (const std::uint16_t type : {std::uint16_t{1}, std::uint16_t{2}}) {
      for (const double rom : {6.11, 6.1}) {
        SCOPED_TRACE(testing::Message() << in.name << " type " << type << " rom " << rom);
        const Result serial = serial_encode(in.data, type, rom);
        ASSERT_EQ(serial.status, 0);
        for (const auto& f : forms) {
          if (!lane_form_available(f.form)) continue;
          const FormSetting form(f.form);
          for (const std::uint64_t chunk : kLaneChunks) {
            for (const unsigned threads : kThreads) {
              SCOPED_TRACE(testing::Message()
                           << f.name << ", " << chunk << " samples a chunk, " << threads);
              const EngineSetting p(threads, chunk);
              const Result par = encode(in.data, type, rom);
              expect_same(serial, par);
              EXPECT_EQ(par.end, serial.end);
            }
          }
        }
      }
    }
  }
}

// A crew of a few threads takes longer chunks of its own accord where the recording is long
// enough (four chunks a thread): four and two times the usual one here on one and two threads,
// the usual one on four, and on a larger crew whatever the length; eight times on a crew of one
// or two, never on three or more. The bytes are the serial ones either way, encoding and
// decoding.
TEST(Engine, ASmallCrewsLongerChunksGiveTheSerialBytes) {
  const struct {
    unsigned threads;
    std::uint64_t count;
    std::uint64_t chunk;
  } lengths[] = {{1, 8 * kChunkLength * 4, kChunkLength * 8},
                 {2, 16 * kChunkLength * 4, kChunkLength * 8},
                 {2, 16 * kChunkLength * 4 - 1, kChunkLength * 4},
                 {3, 24 * kChunkLength * 8, kChunkLength * 4},
                 {4, 32 * kChunkLength * 8, kChunkLength * 4},
                 {5, 40 * kChunkLength * 8, kChunkLength}};
  for (const auto& c : lengths) {
    const EngineSetting p(c.threads, 0);
    EXPECT_EQ(chunk_length(c.count), c.chunk) << c.threads << " threads, " << c.count;
  }

  const Bytes samples = voice(5000000);
  const Bytes file = voice_file(2, codes_of(samples, 2, 6.11));
  const Result serial = serial_encode(samples, 2, 6.11);
  const Result serial_decoded = serial_decode(file, 9600, 6.11);
  ASSERT_EQ(serial.status, 0);
  const struct {
    unsigned threads;
    std::uint64_t chunk;
  } crews[] = {{1, kChunkLength * 4}, {2, kChunkLength * 2}, {4, kChunkLength}, {5, kChunkLength}};
  for (const auto& c : crews) {
    SCOPED_TRACE(c.threads);
    const EngineSetting p(c.threads, 0);
    EXPECT_EQ(chunk_length(samples.size()), c.chunk);
    const Result par = encode(samples, 2, 6.11);
    expect_same(serial, par);
    EXPECT_EQ(par.end, serial.end);
    expect_same(serial_decoded, decode(file, 9600, 6.11));
  }
}

// A WAV file of `frames` frames of noise in the given layout.
Bytes layout_file(std::uint16_t modus, std::uint16_t bytes, std::uint32_t rate,
                  std::size_t frames) {
  WAV_HD hd = initial_wav();
  hd.modus = modus;
  hd.byte_p_spl = bytes;
  hd.bit_p_spl = static_cast<std::uint16_t>(bytes * 8);
  hd.sample_fq = rate;
  hd.byte_p_sec = rate * modus * bytes;
  const Bytes data = noise(frames * modus * bytes, rate);
  hd.data_length = static_cast<std::uint32_t>(data.size());
  hd.main_length = hd.data_length + 36;
  Bytes b(kWavHeaderSize);
  put_wav_header(hd, b.data());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Result encode_file(const Bytes& file) {
  reset_codec();
  reset_zvd();
  InputFile src;
  src.adopt(testsupport::memory_source(file), "in.wav");
  testsupport::MemoryFile into;
  Result r{};
  {
    console::Capture cap;
    WavInput in{};
    r.status = open_wav(src, in);
    if (r.status == 0) {
      OutputFile out(into.fd());
      std::string fn = "out";
      r.status = voxmill(src, in, 2, fn, out);
    }
    r.printed = cap.text();
  }
  r.bytes = into.bytes();
  r.end = codec_state();
  return r;
}

// The loader's random-access form reads, reduces and converts the frames of each chunk as the
// streaming loader does, in every layout and in both directions of the rate, down to a rate
// whose runs are hundreds of frames long.
TEST(EngineEncoding, EveryLayoutAndRateGivesTheSerialBytes) {
  struct Layout {
    std::uint16_t modus;
    std::uint16_t bytes;
    std::uint32_t rate;
  };
  const Layout layouts[] = {{2, 2, 44100}, {1, 2, 22050}, {2, 1, 11025},  {1, 1, 8000},
                            {2, 2, 9600},  {1, 1, 4000},  {1, 2, 192000}, {2, 1, 2000000}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message()
                 << l.modus << " channels, " << l.bytes << " bytes, " << l.rate << " Hz");
    const Bytes file = layout_file(l.modus, l.bytes, l.rate, l.rate >= 1000000 ? 4000000 : 90000);
    const Result serial = [&] {
      const EngineSetting serial(1, kSerial);
      return encode_file(file);
    }();
    ASSERT_EQ(serial.status, 0);
    const std::uint64_t chunks[] = {5, 1023, 6007};
    for (std::size_t i = 0; i < std::size(chunks); ++i) {
      SCOPED_TRACE(testing::Message() << chunks[i] << ", " << threads_for(i));
      const EngineSetting p(threads_for(i), chunks[i]);
      const Result par = encode_file(file);
      expect_same(serial, par);
      EXPECT_EQ(par.end, serial.end);
    }
  }
}

// On one CPU the engine takes one worker of its own accord, the calling thread; threads forced
// onto one CPU still give the same bytes.
TEST(Engine, OneCpuTakesOneThreadAndForcedThreadsGiveTheSameBytes) {
  const OneCpu one;
  EXPECT_EQ(usable_cpus(), 1u);
  EXPECT_EQ(crew_size(100), 1u);
  const Bytes samples = noise(50000, 9);
  const Result serial = serial_encode(samples, 2, 6.11);
  const Bytes file = voice_file(2, codes_of(samples, 2, 6.11));
  const Result serial_decoded = serial_decode(file, 44100, 6.11);
  for (const unsigned threads : {0u, 2u, 5u}) {
    const EngineSetting p(threads, 7001);
    expect_same(serial, encode(samples, 2, 6.11));
    expect_same(serial_decoded, decode(file, 44100, 6.11));
  }
}

// The source ends at this offset for a read past it (the file cut while it is read), and a
// positioned write past this offset fails (a full disk): calls without a count, so that any
// thread meets them alike.
off_t source_end = 0;
ssize_t pread_cut(int fd, void* p, std::size_t n, off_t at) {
  if (at >= source_end) return 0;
  const std::size_t room = static_cast<std::size_t>(source_end - at);
  return ::pread(fd, p, n < room ? n : room, at);
}
off_t disk_end = 0;
const OutputCalls kDiskFull = {[](int fd, const void* p, std::size_t n) -> ssize_t {
                                 if (::lseek(fd, 0, SEEK_CUR) + static_cast<off_t>(n) > disk_end) {
                                   errno = ENOSPC;
                                   return -1;
                                 }
                                 return ::write(fd, p, n);
                               },
                               [](int fd, const void* p, std::size_t n, off_t at) -> ssize_t {
                                 if (at + static_cast<off_t>(n) > disk_end) {
                                   errno = ENOSPC;
                                   return -1;
                                 }
                                 return ::pwrite(fd, p, n, at);
                               },
                               ::close, ::renameat,
                               [](int fd, off_t length) {
                                 if (length > disk_end) {
                                   errno = ENOSPC;
                                   return -1;
                                 }
                                 return voxmill::reserve_blocks(fd, length);
                               }};

// A source that ends early (a WAV or voice file that shrinks while it is converted) and an
// output that cannot be written end the run with the serial path's status and message,
// whichever chunk meets it and on any number of workers, and leave the destination that
// existed before as it was; the best-sound encoder too, whose reads come in chunk order.
TEST(Engine, ShortSourceAndFullDiskEndAsTheSerialPathEnds) {
  testsupport::TempDir dir;
  const Bytes samples = voice(80000);
  testsupport::write_file(dir.file("in.zvd"), voice_file(2, codes_of(samples, 2, 6.11)));
  testsupport::write_file(dir.file("in.wav"), wav_file(samples));
  // 44.1 kHz 16-bit stereo: the reader reduces and converts each chunk's frames.
  testsupport::write_file(dir.file("in44.wav"), layout_file(2, 2, 44100, 400000));
  const Bytes old = {'o', 'l', 'd'};
  testsupport::write_file(dir.file("OUT.ZVD"), old);
  testsupport::write_file(dir.file("OUT.WAV"), old);
  struct Case {
    const char* source;
    off_t source_end;  // 0: the whole file
    off_t disk_end;    // 0: no limit
    const char* message;
    bool best = false;
  };
  const Case cases[] = {
      {"in.zvd", 20000, 0, "Can't read"},          {"in.zvd", 0, 20000, "Can't write"},
      {"in.wav", 30000, 0, "Can't read"},          {"in.wav", 0, 20000, "Can't write"},
      {"in44.wav", 900000, 0, "Can't read"},       {"in44.wav", 1000000, 0, "Can't read"},
      {"in44.wav", 0, 30000, "Can't write"},       {"in44.wav", 900000, 0, "Can't read", true},
      {"in44.wav", 0, 20000, "Can't write", true},
  };
  for (const Case& c : cases) {
    source_end = c.source_end != 0 ? c.source_end : std::numeric_limits<off_t>::max();
    disk_end = c.disk_end != 0 ? c.disk_end : std::numeric_limits<off_t>::max();
    const bool encoder = std::string(c.source).find(".wav") != std::string::npos;
    std::string printed[std::size(kThreads) + 1];
    for (std::size_t run = 0; run <= std::size(kThreads); ++run) {
      // The serial path first, then the engine on each count.
      const unsigned threads = run == 0 ? 1 : kThreads[run - 1];
      SCOPED_TRACE(testing::Message() << c.source << " " << c.message << " threads " << threads
                                      << (run == 0 ? " serial" : "") << (c.best ? " best" : ""));
      // The best-sound encoder has no serial path of its own: its one-thread run is the serial.
      const EngineSetting p(threads, run == 0 && !c.best ? kSerial : 5003);
      reset_codec();
      reset_zvd();
      InputFile src(pread_cut);
      ASSERT_TRUE(src.open(dir.file(c.source)));
      std::string fn = dir.file("out");
      OutputFile out(kDiskFull);
      int status = 0;
      {
        console::Capture cap;
        if (encoder) {
          WavInput in{};
          ASSERT_EQ(open_wav(src, in, c.best), 0);
          status = c.best ? best_voxmill(src, in, 2, fn, out) : voxmill(src, in, 2, fn, out);
        } else {
          status = zvd2wav(fn, src, 9600, out);
        }
        printed[run] = cap.text();
      }
      EXPECT_EQ(status, 3);
      EXPECT_NE(printed[run].find(c.message), std::string::npos);
      EXPECT_EQ(printed[run], printed[0]);
      EXPECT_TRUE(testsupport::read_file(fn) == old);
      EXPECT_EQ(testsupport::list_dir(dir.path()).size(), 5u);
    }
  }
}

// The reservation of the output's blocks is a hint: on a file system that cannot reserve
// them the decoding writes the same file, on one worker, two and many, at both rates.
TEST(Engine, AFileSystemThatCannotReserveGetsTheSameFile) {
  testsupport::TempDir dir;
  const std::string zvd_path = dir.file("in.zvd");
  testsupport::write_file(zvd_path, voice_file(2, codes_of(voice(60000), 2, 6.11)));
  const OutputCalls no_reserve = {::write, ::pwrite, ::close, ::renameat, [](int, off_t) {
                                    errno = EOPNOTSUPP;
                                    return -1;
                                  }};
  for (const std::uint32_t freq : {9600u, 44100u}) {
    for (const unsigned threads : kThreads) {
      Bytes made[2];
      for (const bool reserves : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << freq << " Hz, threads " << threads << ", reserves " << reserves);
        const EngineSetting p(threads, 5003);
        reset_codec();
        reset_zvd();
        InputFile src;
        ASSERT_TRUE(src.open(zvd_path));
        std::string fn = dir.file(reserves ? "a" : "b");
        OutputFile out(reserves ? kSystemOutputCalls : no_reserve);
        int status = 0;
        {
          console::Capture cap;
          status = zvd2wav(fn, src, freq, out);
        }
        EXPECT_EQ(status, 0);
        made[reserves ? 0 : 1] = testsupport::read_file(fn);
      }
      EXPECT_EQ(made[0].size(), kWavHeaderSize + (freq == 9600u ? 60000u : 275625u));
      EXPECT_TRUE(made[0] == made[1]);
    }
  }
}

// Output that cannot be written at offsets (standard output here; a FIFO or a device alike)
// goes out in chunk order, each chunk at its turn: the serial bytes on one worker, two and
// many, from the decoder's samples, its converted slots and the encoder's code bytes.
TEST(Engine, OutputInChunkOrderGivesTheSerialBytes) {
  const Bytes samples = voice(100000);
  const Bytes file = voice_file(2, codes_of(samples, 2, 6.11));
  for (const std::uint32_t freq : {9600u, 44100u, 7000u}) {
    SCOPED_TRACE(freq);
    const Result serial = [&] {
      const EngineSetting p(1, kSerial);
      return decode(file, freq, 6.11, true);
    }();
    ASSERT_EQ(serial.status, 0);
    ASSERT_EQ(serial.bytes.size(), kWavHeaderSize + std::uint64_t{100000} * freq / 9600);
    for (const unsigned threads : kThreads) {
      SCOPED_TRACE(threads);
      const EngineSetting p(threads, 32768);
      expect_same(serial, decode(file, freq, 6.11, true));
    }
  }
  const Result serial = [&] {
    const EngineSetting p(1, kSerial);
    return encode(samples, 2, 6.11, true);
  }();
  ASSERT_EQ(serial.status, 0);
  for (const unsigned threads : kThreads) {
    SCOPED_TRACE(threads);
    const EngineSetting p(threads, 5003);
    expect_same(serial, encode(samples, 2, 6.11, true));
  }
}

// The built program on a file and on a pipe, on every CPU, on one, and where it can start no
// thread (the calling thread takes every chunk), gives the same bytes in both directions.
TEST(Engine, TheProgramOnAFileAndAPipeOnOneCpuAndOnAll) {
  testsupport::TempDir dir;
  // Eighty seconds: more than two chunks of the program's own length.
  const Bytes samples = voice(9600 * 80);
  testsupport::write_file(dir.file("in.wav"), wav_file(samples));
  auto on_one_cpu = [] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  };
  testsupport::RunOptions one;
  one.in_child = on_one_cpu;
  one.cwd = dir.path();
  testsupport::RunOptions all;
  all.cwd = dir.path();
  testsupport::RunOptions none;
  none.cwd = dir.path();
  none.in_child = testsupport::refuse_threads();
  // LeakSanitizer checks at exit from a thread of its own, which it could not start either.
  const char* asan = std::getenv("ASAN_OPTIONS");
  none.env_set = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
  // Where no seccomp filter can be put on (under qemu-user), the runs without threads are left out.
  const std::string no_filter = testsupport::seccomp_unavailable();
  if (!no_filter.empty())
    std::printf("[ info ] the runs without threads skipped: %s\n", no_filter.c_str());
  const std::pair<const char*, testsupport::RunOptions> runs[] = {
      {"ONE", one}, {"ALL", all}, {"NONE", none}};
  for (const auto& [name, opts] : runs) {
    if (&opts == &runs[2].second && !no_filter.empty()) continue;
    SCOPED_TRACE(name);
    const auto r = testsupport::run_program(VOXMILL_BIN, {"in.wav", name, "2"}, opts);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto piped = testsupport::run_program(VOXMILL_BIN, {"in.wav", "-", "2"}, opts);
    ASSERT_EQ(piped.status, 0);
    EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) ==
                testsupport::read_file(dir.file(std::string(name) + ".ZVD")));
  }
  const Bytes one_zvd = testsupport::read_file(dir.file("ONE.ZVD"));
  EXPECT_TRUE(one_zvd == testsupport::read_file(dir.file("ALL.ZVD")));
  if (no_filter.empty()) {
    EXPECT_TRUE(one_zvd == testsupport::read_file(dir.file("NONE.ZVD")));
  }
  for (const char* rate : {"9600", "44100"}) {
    SCOPED_TRACE(rate);
    std::string outs[3];
    int i = 0;
    for (testsupport::RunOptions opts : {one, all, none}) {
      if (i == 2 && !no_filter.empty()) break;
      opts.env_set.push_back(std::string("WAVSAMPLERATE=") + rate);
      const auto r = testsupport::run_program(VOXMILL_BIN, {"ONE.ZVD", "out", "0"}, opts);
      ASSERT_EQ(r.status, 0) << r.out;
      const Bytes file = testsupport::read_file(dir.file("OUT.WAV"));
      const auto piped = testsupport::run_program(VOXMILL_BIN, {"ONE.ZVD", "-", "0"}, opts);
      ASSERT_EQ(piped.status, 0);
      EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == file);
      outs[i++].assign(file.begin(), file.end());
    }
    EXPECT_EQ(outs[0], outs[1]);
    if (no_filter.empty()) {
      EXPECT_TRUE(outs[0] == outs[2]);
    }
  }
}

}  // namespace
}  // namespace voxmill
