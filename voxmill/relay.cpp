#include "relay.hpp"

#include <cstring>
#include <system_error>

namespace voxmill {

bool Relay::start(Sink sink) {
  slots_.reset(new Slot[kSlots]);
  sink_copy_.reset(new Sink(sink));
  sink_ = sink_copy_.get();
  try {
    thread_ = std::thread(&Relay::run, this);
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the caller works alone
  }
  return true;
}

bool Relay::push(const std::uint8_t* p, std::size_t n) {
  while (n > kPiece) {
    if (!push(p, kPiece)) return false;
    p += kPiece;
    n -= kPiece;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stopped_ || pushed_ - taken_ < kSlots; });
  if (stopped_) return false;
  Slot& slot = slots_[pushed_ % kSlots];
  // The thread is done with this slot (fewer than kSlots are pushed and not taken) and reads
  // only slots already pushed, so it is filled without the lock.
  lock.unlock();
  std::memcpy(slot.data, p, n);
  slot.n = n;
  lock.lock();
  ++pushed_;
  changed_.notify_all();
  return true;
}

void Relay::run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || stopped_ || taken_ < pushed_; });
    if (stopped_ || taken_ == pushed_) return;  // abandoned, or closed and drained
    Slot& slot = slots_[taken_ % kSlots];
    lock.unlock();
    bool more = false;
    try {
      more = (*sink_)(slot.data, slot.n);
    } catch (...) {
      lock.lock();
      error_ = std::current_exception();
      stopped_ = true;
      changed_.notify_all();
      return;
    }
    lock.lock();
    ++taken_;
    if (!more) {
      stopped_ = true;
      changed_.notify_all();
      return;
    }
    changed_.notify_all();
  }
}

bool Relay::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (error_) std::rethrow_exception(error_);
  return !stopped_;
}

Relay::~Relay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    stopped_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace voxmill
