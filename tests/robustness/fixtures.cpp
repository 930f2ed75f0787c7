/*
 * Makes test input that depends only on length and seed, and lists directories in a fixed order,
 * so tests can compare results exactly.
 */
#include "tests/robustness/fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace robustness {

std::vector<std::uint8_t> signal_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i);
    // The tones reach at most 90 either way and the noise runs from -8 to 7, so samples stay
    // within 30 to 225.
    const double v = 60.0 * std::sin(t * 0.07) + 30.0 * std::sin(t * 0.31 + seed) +
                     static_cast<double>(noise >> 28) - 8.0;
    out[i] = static_cast<std::uint8_t>(std::clamp(128.0 + v, 0.0, 255.0));
  }
  return out;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace robustness
