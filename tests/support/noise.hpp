// Reproducible noise for the tests' fixtures: a linear congruential generator whose sequence
// is the same on every system (x = x * 1664525 + 1013904223, modulo 2^32).
#pragma once

#include <cstdint>

namespace testsupport {

class Noise {
 public:
  explicit Noise(std::uint32_t seed) : x_(seed) {}

  // The next state; its high bits are the most random.
  std::uint32_t next() { return x_ = x_ * 1664525u + 1013904223u; }

 private:
  std::uint32_t x_;
};

}  // namespace testsupport
