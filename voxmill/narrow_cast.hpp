// A conversion to a narrower or equal type whose value the caller knows to fit, written once so
// that it compiles clean both where size_t is 64 bits and where it is 32 (i386, armhf).
#pragma once

#include <type_traits>

namespace voxmill {

// `v` as a `To`, where the caller has already bounded it: a count of bytes or samples within a
// buffer it holds, a piece of at most a chunk. Where the two types are one (std::uint64_t and
// std::size_t on a 64-bit system, std::size_t and unsigned on a 32-bit one) this is no cast at
// all; a template, so the compiler does not call it useless there, nor the narrowing where they
// differ.
template <class To, class From>
constexpr To narrow_cast(From v) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  return static_cast<To>(v);
}

}  // namespace voxmill
