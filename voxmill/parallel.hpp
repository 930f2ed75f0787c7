// Threads for the long conversions: a crew of worker threads that take the chunks of a recording
// in order, and the chains along which each chunk hands the next what only it can know (the
// codec's state at its end, the turn to write). The codec's paths that use them are in
// decode.cpp and encode.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// The threads a path uses: parallel_config.threads, or usable_cpus(), never more than `chunks`.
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
  // Stops the crew and waits for its threads, whatever they were doing: for a caller leaving
  // early (an exception), before anything the threads use goes away.
  void stop_and_wait() noexcept;

  // For the chains: what they wait on, and whether the crew stopped (with `mutex` held).
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped_locked() const { return stopped_; }

 private:
  void end_threads();

  std::vector<std::thread> threads_;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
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

template <typename Work>
unsigned Crew::start(unsigned threads, std::uint64_t count, Work& work) {
  count_ = count;
  threads_.reserve(threads);
  auto run = [this, &work](unsigned worker) {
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
  return static_cast<unsigned>(threads_.size());
}

}  // namespace voxmill
