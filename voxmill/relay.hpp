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
  // The largest piece that push() takes.
  static constexpr std::size_t kPiece = std::size_t{1} << 16;

  // Starts the thread, which hands every piece pushed to `sink` in order. False (and no thread)
  // when no thread can be had; the caller then runs the stages itself. Throws std::bad_alloc.
  bool start(Sink sink);

  // Hands a piece (at most kPiece bytes) to the thread; waits while every buffer is taken.
  // False once the sink has stopped the stream.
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

}  // namespace voxmill
