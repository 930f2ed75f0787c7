// A replacement of the global allocation functions for fault-injection tests: once armed, the
// allocation with a chosen index fails (operator new throws std::bad_alloc, the nothrow forms
// return null), as the heap of a machine that has run out of memory would.
#pragma once

#include <cstdint>

namespace allochook {

// From now on, allocations 0, 1, ... succeed until the one numbered `index`, which fails; the
// ones after it succeed again. Counting starts afresh.
void fail_at(std::uint64_t index);

// Stops counting; every allocation succeeds.
void disarm();

// Allocations made since the last fail_at.
std::uint64_t count();

// True when the allocation numbered by the last fail_at was reached and failed.
bool fired();

}  // namespace allochook
