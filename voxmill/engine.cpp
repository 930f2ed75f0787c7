// The engine of the long conversions: its crew of threads, the chain that runs the chunks' steps
// in order, the writing of their output (a write queue for a regular file, turns in chunk order
// for anything else) and the first failure of a run.
#include "engine.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "narrow_cast.hpp"
#include "output_file.hpp"

namespace voxmill {

EngineConfig engine_config;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::uint64_t chunk_length() {
  return engine_config.chunk != 0 ? engine_config.chunk : kChunkLength;
}

std::uint64_t chunk_length(std::uint64_t count) {
  if (engine_config.chunk != 0) return engine_config.chunk;
  const unsigned crew =
      engine_config.threads != 0 ? engine_config.threads : std::min(usable_cpus(), kMaxCrew);
  std::uint64_t chunk = kChunkLength;
  if (crew > kLongChunkCrew) return chunk;
  const int doublings = crew > kLongestChunkCrew ? 2 : 3;
  for (int longer = 0; longer < doublings && count / (2 * chunk) >= kChunksPerThread * crew;
       ++longer) {
    chunk *= 2;
  }
  return chunk;
}

unsigned crew_size(std::uint64_t chunks) {
  const unsigned want =
      engine_config.threads != 0 ? engine_config.threads : std::min(usable_cpus(), kMaxCrew);
  const std::uint64_t n = std::min<std::uint64_t>(chunks, want);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// Threads that run work(worker, chunk) for chunks 0, 1, ... count - 1, each taking the lowest
// chunk not yet taken, so that a chunk's predecessors are all taken before it. A work that
// returns false (after recording why, or because the crew stopped) or throws stops the crew:
// the chunks not yet begun are left, and every wait on the crew returns.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { stop_and_wait(); }

  // Runs the chunks on up to `threads` threads, or in this thread for one or when no thread
  // can be had, and returns once they have ended. Throws std::bad_alloc (the crew stopped).
  template <typename Work>
  void run(unsigned threads, std::uint64_t count, Work& work);

  // The run's end: its first failure, or kDone; rethrows what a work threw when that came first.
  EngineEnd end() const {
    if (error_) std::rethrow_exception(error_);
    return failed_ ? failure_ : EngineEnd::kDone;
  }

  // Records a failure (the first one counts) and stops the crew.
  void fail(EngineEnd why) {
    std::lock_guard<std::mutex> lock(mutex);
    fail_locked(why);
  }
  void fail_locked(EngineEnd why) {
    if (!failed_) failure_ = why;
    failed_ = true;
    stop_locked();
  }
  void fail_locked(std::exception_ptr e) {
    if (!failed_) error_ = e;
    failed_ = true;
    stop_locked();
  }

  // What the chains and the write queue wait on, and whether the crew stopped (with `mutex`
  // held).
  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable buffer_freed;
  bool stopped_locked() const { return stopped_; }
  // The condition variables of the step chain, which a stop wakes too (with `mutex` held); the
  // chain takes its own back before it goes.
  std::vector<std::condition_variable*> wake_on_stop;

 private:
  template <typename Work>
  void take(unsigned worker, Work& work);
  void stop_locked() {
    stopped_ = true;
    changed.notify_all();
    buffer_freed.notify_all();
    for (std::condition_variable* c : wake_on_stop) c->notify_all();
  }
  void stop_and_wait() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop_locked();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  std::vector<std::thread> threads_;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
  bool released_ = false;  // every thread has been made
  bool failed_ = false;
  EngineEnd failure_ = EngineEnd::kDone;
  std::exception_ptr error_;
};

template <typename Work>
void Crew::take(unsigned worker, Work& work) {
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
      fail_locked(std::current_exception());
      return;
    }
    if (!ok) {
      std::lock_guard<std::mutex> lock(mutex);
      stop_locked();
      return;
    }
  }
}

template <typename Work>
void Crew::run(unsigned threads, std::uint64_t count, Work& work) {
  count_ = count;
  if (threads > 1) {
    auto body = [this, &work](unsigned worker) {
      {
        // The threads begin once all are made: making a thread (its stack's mapping) while
        // others run costs every running one a flush of its address translations, and took
        // two to seven times as long.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return released_ || stopped_; });
      }
      take(worker, work);
    };
    try {
      threads_.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) {
        try {
          threads_.emplace_back(body, i);
        } catch (const std::system_error&) {
          break;  // as many as could be had
        }
      }
    } catch (...) {
      stop_and_wait();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      released_ = true;
    }
    changed.notify_all();
  }
  if (threads_.empty()) take(0, work);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// The steps that must run in chunk order, each from what the step before it left: a chunk's
// step is run by whichever thread comes second, the one whose chunk it is once its guess is
// done, or the one that finishes the step before it. That thread then runs the steps after it
// whose chunks are ready too, so a chain of chunks that are all ready runs on one thread
// without a wake-up between them. A step that has run wakes the thread of its chunk alone
// (each waits on a condition variable of its own, shared only with the chunks kWaits apart),
// not every thread that waits.
class StepChain {
 public:
  struct Step {
    virtual void run() = 0;

   protected:
    ~Step() = default;
  };

  // Throws std::bad_alloc.
  explicit StepChain(Crew& crew) : crew_(crew) {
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

  // Whether step k - 1 has run (step k would run at once).
  bool ready(std::uint64_t k) {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    return passed_ == k;
  }

  // Chunk k is ready for its step: runs it here when step k - 1 has run, else leaves it to the
  // thread that runs step k - 1. Returns once step k has run (false when the crew stopped
  // first). `step` must live until then.
  bool arrive(std::uint64_t k, Step& step) {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    waiting_[k] = &step;
    if (passed_ == k && !running_) run_ready(lock, k);
    // A step being run by another thread is waited for even when the crew stops: it uses
    // what belongs to this chunk.
    passed_cv_[k % kWaits].wait(
        lock, [&] { return passed_ > k || (crew_.stopped_locked() && current_ != k); });
    waiting_.erase(k);
    return passed_ > k;
  }

 private:
  // Runs step `at` and those after it that are waiting, with `lock` held between them.
  void run_ready(std::unique_lock<std::mutex>& lock, std::uint64_t at) {
    running_ = true;
    while (!crew_.stopped_locked()) {
      const auto it = waiting_.find(at);
      if (it == waiting_.end()) break;
      Step* next = it->second;
      waiting_.erase(it);
      current_ = at;
      lock.unlock();
      try {
        next->run();
        lock.lock();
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

  Crew& crew_;
  std::uint64_t passed_ = 0;
  bool running_ = false;
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t current_ = kNone;  // the chunk whose step is running
  std::map<std::uint64_t, Step*> waiting_;
  // What the thread of chunk k waits on: passed_cv_[k % kWaits].
  static constexpr std::size_t kWaits = 64;
  std::condition_variable passed_cv_[kWaits];
};

// The turn of the chunks' reads or writes in chunk order.
class Turn {
 public:
  explicit Turn(Crew& crew) : crew_(crew) {}

  // Waits for chunk k's turn; false when the crew stops first.
  bool wait(std::uint64_t k) {
    std::unique_lock<std::mutex> lock(crew_.mutex);
    crew_.changed.wait(lock, [&] { return passed_ == k || crew_.stopped_locked(); });
    return passed_ == k;
  }
  // Chunk k is done: chunk k + 1's turn.
  void pass(std::uint64_t k) {
    std::lock_guard<std::mutex> lock(crew_.mutex);
    passed_ = k + 1;
    crew_.changed.notify_all();
  }

 private:
  Crew& crew_;
  std::uint64_t passed_ = 0;
};

// Pieces of output written at their offsets by one thread at a time: the kernel takes the
// writes of one file one at a time anyway, and threads that wait for it there spin. A thread
// that hands a piece over while another is writing goes back to its work; the one writing
// writes every piece handed over meanwhile before it goes back to its own. A fixed number of
// buffers bounds the memory.
class WriteQueue {
 public:
  // `buffers` buffers for pieces of up to `size` bytes (a multiple of a page) written to
  // `out`. Throws std::bad_alloc.
  WriteQueue(Crew& crew, std::size_t buffers, std::size_t size, OutputFile& out);

  // A free buffer, waiting for one; nullptr when the crew stops first.
  std::uint8_t* get();
  // Where in `buffer` the bytes for file offset `offset` go: as far into its page as the
  // offset is into the file's page (the kernel copies a write fastest so).
  static std::uint8_t* place(std::uint8_t* buffer, std::uint64_t offset) {
    return buffer + offset % kBufferAlign;
  }
  // Where a piece from file offset `offset` ends, at most at `end`: up to the buffers' size
  // and what its first page lacks, so that a piece that does not end at `end` ends at a page
  // boundary, and one of the buffers' size is never cut.
  std::uint64_t piece_end(std::uint64_t offset, std::uint64_t end) const {
    const std::uint64_t limit = offset - offset % kBufferAlign + size_ + kBufferAlign;
    return end < limit ? end : limit;
  }
  // Hands over the `n` bytes at place(buffer, offset) of a buffer from get() for offset
  // `offset`, and writes them (and the pieces handed over meanwhile) unless another thread is
  // writing. A failed write stops the crew (kWriteFailed); false then.
  bool put(std::uint8_t* buffer, std::uint64_t offset, std::size_t n);
  // Writes the `n` bytes at `data` (the caller's, not a buffer of the queue) for offset
  // `offset` now, in this thread, and the pieces handed over meanwhile, where no other thread
  // is writing: kWritten (a failed write stops the crew: kStopped then); kBusy, nothing done,
  // where one is; kStopped where the crew has stopped.
  enum class Now { kWritten, kBusy, kStopped };
  Now write_now(const std::uint8_t* data, std::uint64_t offset, std::size_t n);

  // Where the buffers begin: a page boundary.
  static constexpr std::size_t kBufferAlign = 4096;

 private:
  struct Piece {
    std::uint8_t* buffer;
    std::uint64_t offset;
    std::size_t n;
  };
  // Writes the pieces handed over until none is left, `lock` held between them (writing_ set).
  void drain(std::unique_lock<std::mutex>& lock);

  Crew& crew_;
  std::size_t size_;
  OutputFile& out_;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::vector<std::uint8_t*> free_;
  std::vector<Piece> queue_;
  std::size_t head_ = 0;  // the next piece of queue_ to write
  bool writing_ = false;
};

WriteQueue::WriteQueue(Crew& crew, std::size_t buffers, std::size_t size, OutputFile& out)
    : crew_(crew),
      size_(size),
      out_(out),
      memory_(new std::uint8_t[buffers * (size + kBufferAlign) + kBufferAlign]) {
  free_.reserve(buffers);
  queue_.reserve(buffers);
  // The buffers begin at page boundaries (their size is a multiple of a page), and a piece lies
  // as far into its buffer's page as it goes into the file's. The kernel's copy of a write runs
  // at half its speed where the source's place in its page lies a little short of the
  // destination's (12 or 28 bytes measured slow; 0, 36 or 44 fast): new[] gives a buffer 16
  // bytes into a page, and the decoder's pieces go 44 bytes into theirs, after the WAV header.
  void* first = memory_.get();
  const std::size_t each = size + kBufferAlign;
  std::size_t room = buffers * each + kBufferAlign;
  std::align(kBufferAlign, buffers * each, first, room);
  auto* at = static_cast<std::uint8_t*>(first);
  for (std::size_t i = 0; i < buffers; ++i) free_.push_back(at + i * each);
}

std::uint8_t* WriteQueue::get() {
  std::unique_lock<std::mutex> lock(crew_.mutex);
  crew_.buffer_freed.wait(lock, [&] { return !free_.empty() || crew_.stopped_locked(); });
  if (crew_.stopped_locked()) return nullptr;
  std::uint8_t* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

bool WriteQueue::put(std::uint8_t* buffer, std::uint64_t offset, std::size_t n) {
  std::unique_lock<std::mutex> lock(crew_.mutex);
  queue_.push_back({buffer, offset, n});
  if (writing_) return !crew_.stopped_locked();
  writing_ = true;
  drain(lock);
  writing_ = false;
  return !crew_.stopped_locked();
}

WriteQueue::Now WriteQueue::write_now(const std::uint8_t* data, std::uint64_t offset,
                                      std::size_t n) {
  std::unique_lock<std::mutex> lock(crew_.mutex);
  if (crew_.stopped_locked()) return Now::kStopped;
  if (writing_) return Now::kBusy;
  writing_ = true;
  lock.unlock();
  const bool ok = out_.write_at(offset, data, n);
  lock.lock();
  if (!ok) crew_.fail_locked(EngineEnd::kWriteFailed);
  drain(lock);
  writing_ = false;
  return crew_.stopped_locked() ? Now::kStopped : Now::kWritten;
}

void WriteQueue::drain(std::unique_lock<std::mutex>& lock) {
  while (head_ < queue_.size() && !crew_.stopped_locked()) {
    const Piece piece = queue_[head_++];
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    lock.unlock();
    const bool ok = out_.write_at(piece.offset, place(piece.buffer, piece.offset), piece.n);
    lock.lock();
    if (!ok) crew_.fail_locked(EngineEnd::kWriteFailed);
    free_.push_back(piece.buffer);
    crew_.buffer_freed.notify_one();
  }
}

// The largest piece of the write queue.
constexpr std::size_t kWritePiece = std::size_t{1} << 18;

// The output of the chunks: in a regular file at their offsets, through a write queue, while
// the crew works on; anywhere else (standard output, a FIFO, a device) in chunk order, each
// chunk at its turn.
class ChunkWriter {
 public:
  // For `workers` threads whose chunks write about `piece` bytes each. Throws std::bad_alloc.
  ChunkWriter(Crew& crew, OutputFile& out, unsigned workers, std::uint64_t piece)
      : crew_(crew), out_(out), base_(out.position()), turn_(crew) {
    if (out.regular_file()) {
      // A chunk's output fits one piece: a page more than it is, rounded up to pages.
      const std::uint64_t pages = (piece + 2 * WriteQueue::kBufferAlign - 1) /
                                  WriteQueue::kBufferAlign * WriteQueue::kBufferAlign;
      queue_.reset(new WriteQueue(
          crew, workers + 2, narrow_cast<std::size_t>(std::min<std::uint64_t>(kWritePiece, pages)),
          out));
    } else {
      room_.resize(workers);
      for (auto& r : room_) r.reset(new std::uint8_t[kRenderMax]);
    }
  }

  // Writes chunk k's output; false when the crew stopped.
  bool write(ChunkJob& job, unsigned worker, std::uint64_t k) {
    const OutputSpan span = job.output(k);
    return queue_ ? write_at_offsets(job, worker, k, span) : write_in_order(job, worker, k, span);
  }

  // After every chunk: the output's position at the end of `size` bytes. False when a write
  // failed.
  bool finish(std::uint64_t size) { return !queue_ || out_.skip_to(base_ + size); }

 private:
  bool write_at_offsets(ChunkJob& job, unsigned worker, std::uint64_t k, OutputSpan span) {
    // Pieces end at the file's page boundaries, but for a chunk's last. Output that lies in
    // place is written from there, the rest of the chunk at once, where no other thread is
    // writing; else it is copied into a piece like any other, and the thread goes on.
    for (std::uint64_t i = span.begin; i < span.end;) {
      if (const std::uint8_t* lies = job.in_place(worker, k, i, span.end)) {
        const WriteQueue::Now now =
            queue_->write_now(lies, base_ + i, narrow_cast<std::size_t>(span.end - i));
        if (now == WriteQueue::Now::kStopped) return false;
        if (now == WriteQueue::Now::kWritten) return true;
      }
      const std::uint64_t e = queue_->piece_end(base_ + i, base_ + span.end) - base_;
      std::uint8_t* buffer = queue_->get();
      if (buffer == nullptr) return false;
      std::uint8_t* place = WriteQueue::place(buffer, base_ + i);
      const std::uint8_t* made = job.render(worker, k, i, e, place);
      const auto n = narrow_cast<std::size_t>(e - i);
      if (made != place) std::memcpy(place, made, n);
      if (!queue_->put(buffer, base_ + i, n)) return false;
      i = e;
    }
    return true;
  }

  bool write_in_order(ChunkJob& job, unsigned worker, std::uint64_t k, OutputSpan span) {
    if (!turn_.wait(k)) return false;
    bool ok = true;
    for (std::uint64_t i = span.begin; ok && i < span.end;) {
      const std::uint64_t e = std::min<std::uint64_t>(span.end, i + kRenderMax);
      ok = out_.write(job.render(worker, k, i, e, room_[worker].get()),
                      narrow_cast<std::size_t>(e - i));
      i = e;
    }
    turn_.pass(k);
    if (!ok) crew_.fail(EngineEnd::kWriteFailed);
    return ok;
  }

  Crew& crew_;
  OutputFile& out_;
  std::uint64_t base_;
  std::unique_ptr<WriteQueue> queue_;
  Turn turn_;
  std::vector<std::unique_ptr<std::uint8_t[]>> room_;
};

// A chunk's step on the chain.
struct JobStep final : StepChain::Step {
  JobStep(ChunkJob& job_, unsigned worker_, std::uint64_t k_, bool guessed_)
      : job(job_), worker(worker_), k(k_), guessed(guessed_) {}
  void run() override { job.step(worker, k, guessed); }
  ChunkJob& job;
  unsigned worker;
  std::uint64_t k;
  bool guessed;
};

}  // namespace

EngineEnd run_chunks(ChunkJob& job, OutputFile& out) {
  const std::uint64_t chunks = job.chunks();
  const unsigned threads = crew_size(chunks);
  job.make_workers(threads);
  const OutputSpan first = job.output(0);
  Crew crew;
  StepChain chain(crew);
  ChunkWriter writer(crew, out, threads, first.end - first.begin);
  const bool reads_in_order = job.reads_in_order();
  Turn reads(crew);
  auto work = [&](unsigned worker, std::uint64_t k) {
    if (reads_in_order && !reads.wait(k)) return false;
    const bool got = job.read(worker, k);
    if (reads_in_order) reads.pass(k);
    if (!got) {
      crew.fail(EngineEnd::kSourceFailed);
      return false;
    }
    const bool guessed = !chain.ready(k);
    if (guessed) job.guess(worker, k);
    JobStep step(job, worker, k, guessed);
    if (!chain.arrive(k, step)) return false;
    job.settle(worker, k);
    return writer.write(job, worker, k);
  };
  crew.run(threads, chunks, work);
  const EngineEnd end = crew.end();
  if (end != EngineEnd::kDone) return end;
  return writer.finish(job.output(chunks - 1).end) ? EngineEnd::kDone : EngineEnd::kWriteFailed;
}

}  // namespace voxmill
