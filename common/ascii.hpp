// ASCII case: only the letters a to z become A to Z; every other byte stays, whatever the
// locale says about it.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

constexpr char to_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

}  // namespace ascii
