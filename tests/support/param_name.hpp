// The name of a parameterised test case: the letters and digits of its description.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

inline std::string param_name(const char* what) {
  std::string name;
  for (const char* p = what; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
}

}  // namespace testsupport
