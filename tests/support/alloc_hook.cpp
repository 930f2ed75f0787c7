/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation fail.
 * The new forms all go through allocate, which asks should_fail first and then takes memory from
 * the C heap. fail_at and disarm switch the counting, and count and fired read the same globals
 * afterwards.
 */
#include "alloc_hook.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace allochook {
namespace {
// Plain globals: the test is single-threaded while armed, and these must work before any
// constructor has run (the runtime allocates early).
bool armed = false;
bool did_fire = false;
std::uint64_t target = 0;
// Keeps its value after disarm, so the count can be read once the run is over.
std::uint64_t seen = 0;

// True when this allocation is the one to fail.
bool should_fail() {
  if (!armed) return false;
  // The old value is compared: with target 2, calls 0 and 1 pass, the third fails and leaves seen
  // at 3, so later ones pass.
  if (seen++ != target) return false;
  did_fire = true;
  return true;
}

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
  if (should_fail()) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory.
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else if (::posix_memalign(&p, align, n) != 0) {
    // After a failure posix_memalign does not promise a usable value in p.
    p = nullptr;
  }
  // The heap really running out is reported the same way but leaves did_fire unset.
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}
}  // namespace

void fail_at(std::uint64_t index) {
  target = index;
  seen = 0;
  did_fire = false;
  armed = true;
}

void disarm() { armed = false; }

std::uint64_t count() { return seen; }

bool fired() { return did_fire; }

}  // namespace allochook

using allochook::allocate;

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}

// free takes memory from both malloc and posix_memalign, so every delete form can ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
