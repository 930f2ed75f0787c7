// Reads voxmill's options off the front of its command line.
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "standard_options.hpp"

namespace voxmill {

namespace {

// Every option of a conversion, a row for each spelling: a short and a long spelling are two
// rows that set the same flag. An option that takes a value takes it as "--name=VALUE", and
// alone leaves the value null.
struct Spelling {
  const char* text;
  bool Options::*flag;
  const char* Options::*value = nullptr;
};

constexpr Spelling kSpellings[] = {
    {"--best", &Options::best},   {"--norm", &Options::norm, &Options::norm_level},
    {"-n", &Options::no_clobber}, {"--no-clobber", &Options::no_clobber},
    {"--info", &Options::info},
};

bool is_option(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The value of `arg` for spelling `s`: null for the spelling alone, the text after "=" where
// `s` takes a value; false when `arg` is not `s`.
bool matches(const Spelling& s, const char* arg, const char*& value) {
  const std::size_t n = std::strlen(s.text);
  if (std::strncmp(arg, s.text, n) != 0) return false;
  value = nullptr;
  if (arg[n] == '\0') return true;
  if (s.value == nullptr || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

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
    const char* value = nullptr;
    const auto known = std::find_if(std::begin(kSpellings), std::end(kSpellings),
                                    [&](const Spelling& s) { return matches(s, arg, value); });
    if (known == std::end(kSpellings)) {
      if (options.unknown == nullptr) options.unknown = arg;
      continue;
    }
    options.*(known->flag) = true;
    if (known->value != nullptr) options.*(known->value) = value;
  }
  options.first = std::min(i, argc);
  return options;
}

bool peak_level(const char* text, double& db) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v) || v > 0) return false;
  db = v;
  return true;
}

}  // namespace voxmill
