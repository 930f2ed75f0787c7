// The engine of the long conversions: a recording cut into chunks that a crew of threads codes
// side by side, with every output byte the one-thread run's. The engine owns the threads, the
// order of the chunks' steps, the writing of their output and the bookkeeping of a failure;
// a job (the decoder's, the encoder's, the best-sound encoder's) says what a chunk reads, codes
// and writes.
//
// A codec is one serial chain, but its state converges: a run begun from a wrong state meets
// the run from the recording's start after a while, and from there both give the same output.
// So each chunk is coded from a guessed state while its predecessors are still running (the
// guess), then, once the true state at its start is known, coded again from it one block at a
// time until the two runs meet (the step, which the chunks take one after another in order),
// and from there the guessed run's output and end state are the true ones.
//
// What a job provides (the engine calls it from any of its threads, never two calls for the
// same chunk at once; `worker` is the calling thread's number, below the count given to
// make_workers, and what a worker holds is used by one thread at a time):
//
//   chunks()          how many chunks the recording makes (at least one);
//   make_workers(n)   buffers for n threads, before any chunk is taken;
//   output(k)         the bytes chunk k writes, [begin, end) counted from the first byte the
//                     engine writes: chunk k's begins where chunk k - 1's ends, chunk 0's at 0;
//   read(w, k)        takes chunk k's input; false when the source ends before it;
//   reads_in_order()  true when the reads must come one at a time in chunk order (a source
//                     that is one stream, such as a rate converter's); by default they run
//                     side by side, in any order;
//   guess(w, k)       codes chunk k from a guessed state; called only when its true start
//                     state is not there yet, before its step;
//   step(w, k, g)     the chain: from the true state at chunk k's start, the one step k - 1
//                     left (the run's own start for chunk 0), codes what the guess (g: guess
//                     ran) got wrong, or the whole chunk, and leaves the state at its end for
//                     step k + 1. The steps run one at a time in chunk order, each after the
//                     one before has returned, so a job keeps the state it hands on in a
//                     member of its own; they are the serial part of the run and should be
//                     short;
//   settle(w, k)      what the step left to do for chunk k, off the chain;
//   render(w, k, from, to, room)
//                     output bytes [from, to) of chunk k (inside output(k)), written to `room`
//                     (room for to - from bytes), or where they already lie; returns where.
//   in_place(w, k, from, to)
//                     where output bytes [from, to) of chunk k already lie, once settled, if
//                     they do (nullptr by default): bytes that stay there until the worker's
//                     next read, which the engine may write from there instead of rendering
//                     them. Bytes that lie as far into their page as they go into the output
//                     file's are written fastest.
//
// For each chunk the engine calls read, guess (maybe), step, settle, then render for its output
// in pieces, or takes it in_place; a failed read or write stops the run, and the first failure
// is what it ends with.
// A conversion takes the engine where engine_takes() its length and runs its job through
// run_chunks(), keeping its serial path for shorter ones; the best-sound encoder's job
// (BestEncodeJob in best_encode.cpp, with guess_blocks() and step_blocks() below for its guess
// and step) is the pattern of a new one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

class OutputFile;

// How many threads the engine takes and how long a chunk is: 0 leaves each to the engine (the
// CPUs the process may run on, up to kMaxCrew; kChunkLength). Tests set them.
struct EngineConfig {
  unsigned threads = 0;
  std::uint64_t chunk = 0;
};
extern EngineConfig engine_config;

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// The most threads the engine takes of its own accord. Each holds a chunk's buffers (about
// 0.4 MiB in the decoder, whose write queue adds a piece for each), so that a run stays within
// 16 MiB on a machine of many CPUs; and the decoding is bound by the writing of its output well
// before 16 threads, the encoding by the reading of its input.
inline constexpr unsigned kMaxCrew = 16;

// Codes or samples in a chunk, unless engine_config says: 27 seconds at 9600 Hz.
inline constexpr std::uint64_t kChunkLength = std::uint64_t{1} << 18;
// The shortest chunk of a run: engine_config.chunk, or kChunkLength.
std::uint64_t chunk_length();
// The chunk length of a run of `count` codes or samples: engine_config.chunk where it is set;
// else kChunkLength, or two or four times that on a crew of up to kLongChunkCrew threads (eight
// times on one of up to kLongestChunkCrew) where the recording still makes kChunksPerThread
// chunks a thread. The lanes of a chunk each warm up on the codes or samples before their
// stretch, a cost a longer stretch pays less often; a small crew needs fewer chunks to keep
// busy, and holds fewer buffers (two threads' chunks of 2^21 codes: about 10 MiB at the peak
// of a decoding; four threads' would come near 16 MiB).
std::uint64_t chunk_length(std::uint64_t count);
inline constexpr unsigned kLongChunkCrew = 4;
inline constexpr unsigned kLongestChunkCrew = 2;
inline constexpr std::uint64_t kChunksPerThread = 4;
// Codes or samples in a block: a guessed run keeps its state where each block begins, and a
// step compares the runs there.
inline constexpr std::size_t kCheckEvery = 4096;
// The most bytes render() is asked for at once where the output goes in chunk order (at
// offsets, a piece of the write queue: up to 256 KiB and a page).
inline constexpr std::size_t kRenderMax = std::size_t{1} << 16;

// The threads a run of `chunks` chunks takes: engine_config.threads, or usable_cpus() up to
// kMaxCrew, never more than `chunks`; at least 1.
unsigned crew_size(std::uint64_t chunks);

// Whether a recording of `count` codes or samples goes through the engine: from two chunks on;
// a shorter one takes the caller's serial path.
inline bool engine_takes(std::uint64_t count) { return count >= 2 * chunk_length(); }

// A chunk's output range, in bytes from the first the engine writes.
struct OutputSpan {
  std::uint64_t begin;
  std::uint64_t end;
};

class ChunkJob {
 public:
  virtual std::uint64_t chunks() const = 0;
  virtual void make_workers(unsigned workers) = 0;
  virtual OutputSpan output(std::uint64_t k) const = 0;
  virtual bool read(unsigned worker, std::uint64_t k) = 0;
  virtual bool reads_in_order() const { return false; }
  virtual void guess(unsigned worker, std::uint64_t k) = 0;
  virtual void step(unsigned worker, std::uint64_t k, bool guessed) = 0;
  virtual void settle(unsigned /*worker*/, std::uint64_t /*k*/) {}
  virtual const std::uint8_t* render(unsigned worker, std::uint64_t k, std::uint64_t from,
                                     std::uint64_t to, std::uint8_t* room) = 0;
  virtual const std::uint8_t* in_place(unsigned /*worker*/, std::uint64_t /*k*/,
                                       std::uint64_t /*from*/, std::uint64_t /*to*/) const {
    return nullptr;
  }

 protected:
  ~ChunkJob() = default;
};

// What a run of the engine ended with: every chunk written, or its first failure.
enum class EngineEnd { kDone, kSourceFailed, kWriteFailed };

// Runs `job` on crew_size(job.chunks()) threads (this thread alone for one, or when no thread
// can be had) and writes its output into `out` from out.position() on: at the chunks' offsets
// in a regular file, in chunk order anywhere else. Once every chunk is written the output's
// position is at the end of the last. On a failure the chunks not yet begun are left and
// `out` holds part of the output; the caller discards it. Rethrows what the job threw
// (std::bad_alloc) when that came first.
EngineEnd run_chunks(ChunkJob& job, OutputFile& out);

// The usual step: from the true state `s` at a chunk's start, and checks[j], the state a
// guessed run began block j in (j < blocks), codes block j again from `s` (redo(j, s)) until
// the two runs meet where a block begins (met(s, checks[j])). Returns the first block at which
// they met, `s` holding the true state there; `blocks` when they never met, `s` then the state
// at the chunk's end.
template <typename State, typename Met, typename Redo>
std::size_t meet(State& s, const State* checks, std::size_t blocks, Met&& met, Redo&& redo) {
  std::size_t j = 0;
  while (j < blocks && !met(s, checks[j])) {
    redo(j, s);
    ++j;
  }
  return j;
}

// The guessed run of a chunk's blocks [from, blocks) from `s`: code(j, s) codes block j,
// checks[j] keeps the state it begins in and checks[blocks] the state at the end, which is
// returned.
template <typename State, typename Code>
State guess_blocks(State s, State* checks, std::size_t from, std::size_t blocks, Code&& code) {
  for (std::size_t j = from; j < blocks; ++j) {
    checks[j] = s;
    code(j, s);
  }
  checks[blocks] = s;
  return s;
}

// The usual step from the true state `s` at a chunk's start: where a guess ran (`guessed`,
// its states in checks as guess_blocks keeps them) the blocks coded again until the runs meet,
// and from there the guessed run's end state; else every block coded from `s`. `met` is the
// first block at which the runs met (`blocks` where they never did or no guess ran).
template <typename State>
struct StepEnd {
  State end;
  std::size_t met;
};
template <typename State, typename Met, typename Code>
StepEnd<State> step_blocks(State s, const State* checks, std::size_t blocks, bool guessed,
                           Met&& met, Code&& code) {
  if (!guessed) {
    for (std::size_t j = 0; j < blocks; ++j) code(j, s);
    return {s, blocks};
  }
  const std::size_t j = meet(s, checks, blocks, met, code);
  return {j < blocks ? checks[blocks] : s, j};
}

}  // namespace voxmill
