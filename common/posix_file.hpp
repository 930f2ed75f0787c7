// Opening a file for reading without being held up by it.
#pragma once

namespace posix_file {

// Opens `path` read-only with `flags` added (O_CLOEXEC and the like). The open itself is
// non-blocking, so a FIFO without a writer does not stall it; the flag is cleared again
// afterwards, so reads of an ordinary file behave as usual. Returns the descriptor, or -1.
int open_readonly(const char* path, int flags);

}  // namespace posix_file
