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
  // The index in argv of the first positional argument (argc when there is none).
  int first = 1;
  // The first argument that looks like an option but is none of them; null when every option
  // was known.
  const char* unknown = nullptr;
};

Options parse_options(int argc, char** argv);

}  // namespace voxmill
