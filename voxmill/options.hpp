// The options of voxmill, read as GNU programs read theirs: each stands before the positional
// arguments, the first argument that is no option ends them (as does "-" alone, standard input
// or output), and "--" ends them and is dropped, so a SrcFile whose name begins with "-" is
// given after "--" or as "./-x". A command line of the original program (none of its arguments
// begins with "-" except "-" itself) reads exactly as before.
//
// "-h", "--help" and "--version" are answered only as the one and only argument, as the
// standard options of every program here; anywhere else they are unknown options.
#pragma once

namespace voxmill {

struct Options {
  bool help = false;     // -h or --help, alone
  bool version = false;  // --version, alone
  bool best = false;     // --best
  bool norm = false;     // --norm or --norm=DB: the level brought to a peak before the search
  // The DB of --norm=DB as given (checked by peak_level), or null for --norm alone: -1 dB.
  const char* norm_level = nullptr;
  bool no_clobber = false;  // -n or --no-clobber: an existing destination is never replaced
  bool info = false;        // --info: tell what the one positional argument holds
  // The index in argv of the first positional argument (argc when there is none).
  int first = 1;
  // The first argument that looks like an option but is none of them; null when every option
  // was known.
  const char* unknown = nullptr;
};

Options parse_options(int argc, char** argv);

// The peak level of --norm: a number of dB relative to full scale, at most 0 (as strtod reads
// it, nothing before or after it). False for any other text, infinity and NaN among them.
bool peak_level(const char* text, double& db);
inline constexpr double kDefaultPeakLevel = -1;

}  // namespace voxmill
