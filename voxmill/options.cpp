// Reads voxmill's options off the front of its command line.
#include "options.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "standard_options.hpp"

namespace voxmill {

namespace {

// Every option of a conversion, a row for each spelling; none takes a value, so a short and a
// long spelling are two rows that set the same flag.
struct Spelling {
  const char* text;
  bool Options::*flag;
};

constexpr Spelling kSpellings[] = {
    {"--best", &Options::best},
};

bool is_option(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  switch (standard_options::find(argc, argv)) {
    case standard_options::Option::kHelp:
      options.help = true;
      return options;
    case standard_options::Option::kVersion:
      options.version = true;
      return options;
    case standard_options::Option::kNone:
      break;
  }
  if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "-h") == 0) {
    options.help = true;
    return options;
  }
  int i = 1;
  for (; i < argc && argv[i] != nullptr && is_option(argv[i]); ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    const char* arg = argv[i];
    const auto known =
        std::find_if(std::begin(kSpellings), std::end(kSpellings),
                     [arg](const Spelling& s) { return std::strcmp(s.text, arg) == 0; });
    if (known == std::end(kSpellings)) {
      if (options.unknown == nullptr) options.unknown = arg;
      continue;
    }
    options.*(known->flag) = true;
  }
  options.first = std::min(i, argc);
  return options;
}

}  // namespace voxmill
