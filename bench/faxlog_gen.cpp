// Writes the fax log of the end-to-end comparison: about MEGABYTES million bytes of lines as
// bench::make_fax_log makes them.
//
//   faxlog_gen PATH MEGABYTES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fax_log_gen.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: faxlog_gen PATH MEGABYTES\n");
    return 1;
  }
  const std::string text =
      bench::make_fax_log(static_cast<std::uint64_t>(std::atof(argv[2]) * 1000000.0));
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "faxlog_gen: cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}
