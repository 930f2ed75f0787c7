// Reads and writes on descriptors that a signal may interrupt. A signal whose handler was
// installed without SA_RESTART ends a blocked read or write early: with -1 and EINTR when no
// byte had moved, with a short count otherwise. Neither is an error or the end of a file, and
// every read and write of both programs goes through here so that none mistakes one for it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace posix_io {

// Makes `call()`, one read, write, pread or pwrite, again for as long as a signal interrupts it
// before it moves a byte. Returns what the last call returned (errno set where that is -1).
template <class Call>
ssize_t retry(Call call) {
  for (;;) {
    const ssize_t got = call();
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Moves exactly `n` bytes by calls of `step(done, left)`, each of which moves up to `left` bytes
// from `done` bytes into the transfer on and returns its count as read and write do. Returns
// true once all `n` have moved, false when a call fails (errno set) or moves nothing: a read at
// the end of a file, a write that the device takes nothing of.
template <class Step>
bool transfer(std::size_t n, Step step) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = retry([&] { return step(done, n - done); });
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes all `n` bytes at `data` to `fd` (a file, a pipe); false when a write fails.
inline bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  return transfer(n,
                  [&](std::size_t done, std::size_t left) { return ::write(fd, p + done, left); });
}

}  // namespace posix_io
