#include "parallel.hpp"

#include <sched.h>

namespace voxmill {

ParallelConfig parallel_config;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned crew_size(std::uint64_t chunks) {
  const unsigned want =
      parallel_config.threads != 0 ? parallel_config.threads : std::min(usable_cpus(), kMaxCrew);
  return chunks < want ? static_cast<unsigned>(chunks) : want;
}

void Crew::end_threads() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Crew::stop_and_wait() noexcept {
  if (threads_.empty()) return;
  stop();
  end_threads();
}

bool Crew::join() {
  end_threads();
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
  return !stopped_;
}

void Crew::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  stop_locked();
}

void Crew::stop_locked() {
  stopped_ = true;
  changed.notify_all();
  buffer_freed.notify_all();
  for (std::condition_variable* c : wake_on_stop) c->notify_all();
}

WriteQueue::WriteQueue(Crew& crew, std::size_t buffers, std::size_t size, Write write,
                       void* context)
    : crew_(crew),
      size_(size),
      write_(write),
      context_(context),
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
  while (head_ < queue_.size() && !crew_.stopped_locked()) {
    const Piece piece = queue_[head_++];
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    lock.unlock();
    const bool ok = write_(context_, piece.offset, place(piece.buffer, piece.offset), piece.n);
    lock.lock();
    if (!ok) crew_.stop_locked();
    free_.push_back(piece.buffer);
    crew_.buffer_freed.notify_one();
  }
  writing_ = false;
  return !crew_.stopped_locked();
}

}  // namespace voxmill
