// System calls that fail at an exact point, for the output and the source of the converters in
// the test process: a full disk at the k-th output operation, a file that ends at the k-th read.
// Each counts from the moment it is armed; 0 switches it off.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "input_file.hpp"
#include "output_file.hpp"

namespace testcalls {

// The output operation (a block written, a length field written, the close, the rename) that
// fails with ENOSPC, counted from 1. The reservation of the file's blocks, a hint whose failure
// changes nothing, is not counted.
// Atomic: the parallel paths make their output calls from several threads at once.
inline std::atomic<unsigned> output_countdown{0};
inline bool output_fails_now() {
  unsigned left = output_countdown.load();
  while (left != 0 && !output_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 1) return false;
  errno = ENOSPC;
  return true;
}

inline constexpr voxmill::OutputCalls kCountedOutput = {
    [](int fd, const void* p, std::size_t n) -> ssize_t {
      return output_fails_now() ? -1 : ::write(fd, p, n);
    },
    [](int fd, const void* p, std::size_t n, off_t at) -> ssize_t {
      return output_fails_now() ? -1 : ::pwrite(fd, p, n, at);
    },
    [](int fd) {
      const bool fails = output_fails_now();
      return ::close(fd) != 0 || fails ? -1 : 0;
    },
    [](int from_dir, const char* from, int to_dir, const char* to) {
      return output_fails_now() ? -1 : ::renameat(from_dir, from, to_dir, to);
    },
    voxmill::reserve_blocks,
};

// An output whose `k`-th operation from now on fails (1: the next one).
inline voxmill::OutputCalls output_failing_at(unsigned k) {
  output_countdown = k;
  return kCountedOutput;
}

// The read at which the source ends, counted from 1.
inline std::atomic<unsigned> read_countdown{0};
inline ssize_t counted_pread(int fd, void* p, std::size_t n, off_t at) {
  unsigned left = read_countdown.load();
  while (left != 0 && !read_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) return 0;
  return ::pread(fd, p, n, at);
}

// Arms the source's end at its `k`-th read from now on (1: the next one).
inline voxmill::InputFile::ReadAt source_ending_at(unsigned k) {
  read_countdown = k;
  return counted_pread;
}

}  // namespace testcalls
