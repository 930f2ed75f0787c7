// Threads for the long conversions: a crew of worker threads that take the chunks of a recording
// in order, and the chains along which each chunk hands the next what only it can know (the
// codec's state at its end, the turn to write). The codec's paths that use them are in
// decode.cpp and encode.cpp.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "narrow_cast.hpp"

namespace voxmill {

// How many threads and how long a chunk the parallel paths take: 0 leaves each to the path
// (the CPUs the process may run on; the path's own chunk length). Tests set them.
struct ParallelConfig {
  unsigned threads = 0;
  std::uint64_t chunk = 0;
};
extern ParallelConfig parallel_config;

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// The most threads a path takes of its own accord. Each holds a chunk's buffers (about 0.4 MiB
// in the decoder, whose write queue adds a piece for each), so that a run stays within 16 MiB
// on a machine of many CPUs; and the decoding is bound by the writing of its output well before
// 16 threads, the encoding by the reading of its input.
inline constexpr unsigned kMaxCrew = 16;

// The threads a path uses: parallel_config.threads, or usable_cpus() up to kMaxCrew, never
// more than `chunks`.
unsigned crew_size(std::uint64_t chunks);

// Worker threads that run work(worker, chunk) for chunks 0, 1, ... count - 1, each taking the
// lowest chunk not yet taken, so that a chunk's predecessors are all taken before it. A work
// that returns false or throws stops the crew: the chunks not yet begun are left, and every
// wait in a Chain returns false.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { stop_and_wait(); }

  // Starts up to `threads` threads on `count` chunks. Returns how many could be had (0: none;
  // the caller then does the work itself). Throws std::bad_alloc.
  template <typename Work>
  unsigned start(unsigned threads, std::uint64_t count, Work& work);

  // Waits for the threads to end. True when every chunk's work returned true; rethrows what a
  // work threw.
  bool join();

  void stop();
  void stop_locked();
  // Stops the crew and waits for its threads, whatever they were doing: for a caller leaving
  // early (an exception), before anything the threads use goes away.
  void stop_and_wait() noexcept;

  // For the chains: what they wait on, and whether the crew stopped (with `mutex` held).
  std::mutex mutex;
  std::condition_variable changed;
  // What the threads waiting for the write queue's buffers wait on.
  std::condition_variable buffer_freed;
  bool stopped_locked() const { return stopped_; }
  // An exception of a chain's step, which join() rethrows; stops the crew (with `mutex` held).
  void fail_locked(std::exception_ptr e) {
    if (!error_) error_ = e;
    stop_locked();
  }
  // The condition variables of the step chains, which a stop wakes too (with `mutex` held);
  // a chain takes its own back before it goes.
  std::vector<std::condition_variable*> wake_on_stop;

 private:
  void end_threads();

  std::vector<std::thread> threads_;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
  bool released_ = false;  // every thread has been made
  std::exception_ptr error_;
};

// Stops and waits for a crew when the scope it is made in ends.
class CrewGuard {
 public:
  explicit CrewGuard(Crew& crew) : crew_(crew) {}
  ~CrewGuard() { crew_.stop_and_wait(); }
  CrewGuard(const CrewGuard&) = delete;
  CrewGuard& operator=(const CrewGuard&) = delete;

 private:
  Crew& crew_;
};

// A value handed from each chunk to the next: chunk k gets what chunk k - 1 passed (chunk 0 the
// first value) and passes its own on. Also the turn of an ordered step (a value of no meaning).
template <typename T>
class Chain {
 public:
  Chain(Crew& crew, const T& first) : crew_(crew), value_(first) {}

  // Whether chunk k's value is already there.
  bool ready(std::uint64_t k) {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    return passed_ == k;
  }

  // Waits for chunk k's value; false when the crew stops first.
  bool wait(std::uint64_t k, T& value) {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    crew_.changed.wait(lock, [&] { return passed_ == k || stopped_locked(); });
    if (passed_ != k) return false;
    value = value_;
    return true;
  }

  // Chunk k's value for chunk k + 1.
  void pass(std::uint64_t k, const T& value) {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    value_ = value;
    passed_ = k + 1;
    crew_.changed.notify_all();
  }

  // The value the last chunk passed (once the crew has ended).
  const T& last() const { return value_; }

 private:
  bool stopped_locked() const { return crew_.stopped_locked(); }
  Crew& crew_;
  T value_;
  std::uint64_t passed_ = 0;
};

// The steps that must run in chunk order, each from what the step before it gave (the codec's
// true start state): a chunk's step is run by whichever thread comes second, the one whose
// chunk it is once its own preparation is done (the guessed run), or the one that finishes
// the step before it. That thread then runs the steps after it whose chunks are ready too, so
// a chain of chunks that are all ready runs on one thread without a wake-up between them. A
// step that has run wakes the thread of its chunk alone (each waits on a condition variable
// of its own, shared only with the chunks kWaits apart), not every thread that waits.
template <typename T>
class StepChain {
 public:
  struct Step {
    // Chunk k's step: from the value the step before gave, the value for the next.
    virtual T run(const T& start) = 0;

   protected:
    ~Step() = default;
  };

  // Throws std::bad_alloc.
  StepChain(Crew& crew, const T& first) : crew_(crew), value_(first) {
    std::condition_variable* mine[kWaits];
    for (std::size_t i = 0; i < kWaits; ++i) mine[i] = &passed_cv_[i];
    std::lock_guard<std::mutex> lock(crew_.mutex);
    crew_.wake_on_stop.insert(crew_.wake_on_stop.end(), mine, mine + kWaits);
  }
  ~StepChain() {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    std::vector<std::condition_variable*>& all = crew_.wake_on_stop;
    const auto at = std::find(all.begin(), all.end(), &passed_cv_[0]);
    if (at != all.end()) all.erase(at, at + kWaits);
  }
  StepChain(const StepChain&) = delete;
  StepChain& operator=(const StepChain&) = delete;

  // Whether chunk k's start value is there (its step would run at once).
  bool ready(std::uint64_t k) {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    return passed_ == k;
  }

  // Chunk k is ready for its step: runs it here when the value is there, else leaves it to the
  // thread that runs step k - 1. Returns once step k has run (false when the crew stopped
  // first). `step` must live until then.
  bool arrive(std::uint64_t k, Step& step) {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    waiting_[k] = &step;
    if (passed_ == k && !running_) {
      running_ = true;
      for (std::uint64_t at = k; !crew_.stopped_locked();) {
        const auto it = waiting_.find(at);
        if (it == waiting_.end()) break;
        Step* next = it->second;
        waiting_.erase(it);
        const T start = value_;
        current_ = at;
        lock.unlock();
        try {
          T end = next->run(start);
          lock.lock();
          value_ = std::move(end);
        } catch (...) {
          lock.lock();
          current_ = kNone;
          crew_.fail_locked(std::current_exception());
          break;
        }
        current_ = kNone;
        passed_ = ++at;
        // Only the thread whose step it was waits for it: one wake-up, not one a thread.
        passed_cv_[(at - 1) % kWaits].notify_all();
      }
      current_ = kNone;
      running_ = false;
    }
    // A step being run by another thread is waited for even when the crew stops: it uses
    // what belongs to this chunk.
    passed_cv_[k % kWaits].wait(
        lock, [&] { return passed_ > k || (crew_.stopped_locked() && current_ != k); });
    waiting_.erase(k);
    return passed_ > k;
  }

  // The value the last step gave (once the crew has ended).
  const T& last() const { return value_; }

 private:
  Crew& crew_;
  T value_;
  std::uint64_t passed_ = 0;
  bool running_ = false;
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t current_ = kNone;  // the chunk whose step is running
  std::map<std::uint64_t, Step*> waiting_;
  // What the thread of chunk k waits on: passed_cv_[k % kWaits].
  static constexpr std::size_t kWaits = 64;
  std::condition_variable passed_cv_[kWaits];
};

// Pieces of output written at their offsets by one thread at a time: the kernel takes the
// writes of one file one at a time anyway, and threads that wait for it there spin. A thread
// that hands a piece over while another is writing goes back to its work; the one writing
// writes every piece handed over meanwhile before it goes back to its own. A fixed number of
// buffers bounds the memory.
class WriteQueue {
 public:
  using Write = bool (*)(void* context, std::uint64_t offset, const std::uint8_t* data,
                         std::size_t n);
  // `buffers` buffers of `size` bytes, written through write(context, ...). Throws
  // std::bad_alloc.
  WriteQueue(Crew& crew, std::size_t buffers, std::size_t size, Write write, void* context);

  std::size_t size() const { return size_; }

  // A free buffer, waiting for one; nullptr when the crew stops first.
  std::uint8_t* get();
  // Where in `buffer` the bytes for file offset `offset` go: as far into its page as the
  // offset is into the file's page (the kernel copies a write fastest so).
  std::uint8_t* place(std::uint8_t* buffer, std::uint64_t offset) const {
    return buffer + offset % kBufferAlign;
  }
  // Where a piece from file offset `offset` ends, at most at `end`: up to size() bytes and
  // what its first page lacks, so that a piece that does not end at `end` ends at a page
  // boundary, and one of size() bytes is never cut.
  std::uint64_t piece_end(std::uint64_t offset, std::uint64_t end) const {
    const std::uint64_t limit = offset - offset % kBufferAlign + size_ + kBufferAlign;
    return end < limit ? end : limit;
  }
  // Hands over the `n` bytes at place(buffer, offset) of a buffer from get() for offset
  // `offset`, and writes them (and the pieces handed over meanwhile) unless another thread is
  // writing. A failed write stops the crew; false then.
  bool put(std::uint8_t* buffer, std::uint64_t offset, std::size_t n);

 private:
  struct Piece {
    std::uint8_t* buffer;
    std::uint64_t offset;
    std::size_t n;
  };
  Crew& crew_;
  // Where the buffers begin: a page boundary.
  static constexpr std::size_t kBufferAlign = 4096;
  std::size_t size_;
  Write write_;
  void* context_;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::vector<std::uint8_t*> free_;
  std::vector<Piece> queue_;
  std::size_t head_ = 0;  // the next piece of queue_ to write
  bool writing_ = false;
};

template <typename Work>
unsigned Crew::start(unsigned threads, std::uint64_t count, Work& work) {
  count_ = count;
  threads_.reserve(threads);
  auto run = [this, &work](unsigned worker) {
    {
      // The threads begin once all are made: making a thread (its stack's mapping) while
      // others run costs every running one a flush of its address translations, and took two
      // to seven times as long.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return released_ || stopped_; });
    }
    for (;;) {
      std::uint64_t k = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped_ || next_ == count_) return;
        k = next_++;
      }
      bool ok = false;
      try {
        ok = work(worker, k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error_) error_ = std::current_exception();
      }
      if (!ok) {
        stop();
        return;
      }
    }
  };
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back(run, i);
    } catch (const std::system_error&) {
      break;  // as many as could be had
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    released_ = true;
  }
  changed.notify_all();
  return narrow_cast<unsigned>(threads_.size());
}

}  // namespace voxmill
