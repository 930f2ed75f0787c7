#include "common/standard_options.hpp"

#include <cstring>

#include "common/console.hpp"

namespace standard_options {

namespace {

// What follows the version line: the copyright, the licence and the warranty, as GNU programs
// word them.
constexpr const char kVersionNotice[] =
    "Copyright (c) 2026 The voxmill and faxreaper authors\n"
    "License MIT: <https://opensource.org/licenses/MIT>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace

Option find(int argc, char** argv) {
  if (argc != 2 || argv[1] == nullptr) return Option::kNone;
  if (std::strcmp(argv[1], "--help") == 0) return Option::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return Option::kVersion;
  return Option::kNone;
}

void print_version(const char* name) {
  console::print("%s (%s) %s\n%s", name, PROJECT_PACKAGE_TEXT, PROJECT_VERSION_TEXT,
                 kVersionNotice);
}

}  // namespace standard_options
