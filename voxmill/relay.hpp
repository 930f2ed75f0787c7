// A second thread for one end of a pipeline: the stages before the relay run in the calling
// thread, those after it in a thread of their own, and the pieces pass between them in order
// through a few fixed buffers, so the two halves overlap without changing a byte of the result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "sink.hpp"

namespace voxmill {

class Relay {
 public:
  // Starts the thread, which hands every piece pushed to `sink` in order. False (and no thread)
  // when no thread can be had; the caller then runs the stages itself. Throws std::bad_alloc.
  bool start(Sink sink);

  // Hands `n` bytes to the thread, in pieces of at most kPiece (a larger block is cut); waits
  // while every buffer is taken. False once the sink has stopped the stream.
  bool push(const std::uint8_t* p, std::size_t n);

  // No more pieces: waits for the thread to finish them. Returns what the sink's last call
  // returned (true when it never refused); rethrows an exception the sink threw.
  bool finish();

  ~Relay();

 private:
  void run();

  static constexpr int kSlots = 4;
  struct Slot {
    std::uint8_t data[kPiece];
    std::size_t n;
  };
  std::unique_ptr<Slot[]> slots_;
  Sink* sink_ = nullptr;
  std::unique_ptr<Sink> sink_copy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t pushed_ = 0;  // pieces handed over
  std::uint64_t taken_ = 0;   // pieces the thread has finished
  bool closed_ = false;
  bool stopped_ = false;  // the sink refused, or threw
  std::exception_ptr error_;
  std::thread thread_;
};

// Runs `produce`, which hands its pieces to the Sink it is given, with `consume` as where they
// go: through a Relay when `worth_a_thread` and a thread can be had, else in this thread.
// Returns false when `produce` returns false or `consume` stopped the stream; rethrows what
// `consume` threw.
template <typename Produce>
bool relay_if(bool worth_a_thread, Sink consume, Produce&& produce) {
  Relay relay;
  if (worth_a_thread && relay.start(consume)) {
    auto push = [&relay](const std::uint8_t* p, std::size_t n) { return relay.push(p, n); };
    const bool produced = produce(Sink(push));
    return relay.finish() && produced;
  }
  return produce(consume);
}

}  // namespace voxmill
