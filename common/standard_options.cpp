#include "common/standard_options.hpp"

#include <cstring>

#include "common/console.hpp"

namespace standard_options {

Option find(int argc, char** argv) {
  if (argc != 2 || argv[1] == nullptr) return Option::kNone;
  if (std::strcmp(argv[1], "--help") == 0) return Option::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return Option::kVersion;
  return Option::kNone;
}

void print_version(const char* name) { console::print("%s %s\n", name, PROJECT_VERSION_TEXT); }

}  // namespace standard_options
