// best_hits SRC DST TYPE [VERS]: a --best encoding of the WAV file SRC to DST with code type TYPE
// (1 or 2) and ROM version VERS (as voxmill's arguments), then how its units met their true
// start state: how many were searched from a guess, how many of those guesses were the true
// state, and how many blocks were searched again on the chain.
#include <cstdio>
#include <string>

#include "best_encode.hpp"
#include "codec.hpp"
#include "driver.hpp"
#include "input_file.hpp"
#include "output_file.hpp"
#include "soxr_rate.hpp"
#include "status.hpp"
#include "wav_loader.hpp"

int main(int argc, char** argv) {
  using namespace voxmill;
  std::uint16_t type = 0;
  if ((argc != 4 && argc != 5) || !scan_u16(argv[3], type) || (type != 1 && type != 2) ||
      (argc == 5 && !scan_double(argv[4], rom_version))) {
    std::fprintf(stderr, "usage: best_hits SRC DST TYPE(1|2) [VERS]\n");
    return kStatusUsage;
  }
  if (!soxr_loaded()) {
    std::fprintf(stderr, "best_hits: libsoxr cannot be loaded\n");
    return kStatusFailed;
  }
  InputFile src;
  if (const int status = open_source(argv[1], src); status != kStatusOk) {
    std::fprintf(stderr, "best_hits: cannot open %s\n", argv[1]);
    return status;
  }
  WavInput in{};
  if (const int status = open_wav(src, in, true); status != kStatusOk || in.count == 0) {
    return status;
  }
  std::string fn = argv[2];
  OutputFile out;
  BestStats s;
  const int status = best_voxmill(src, in, type, fn, out, std::nullopt, &s);
  std::fprintf(stderr, "\nguessed %lu, hits %lu, blocks searched again %lu\n",
               static_cast<unsigned long>(s.guessed), static_cast<unsigned long>(s.hits),
               static_cast<unsigned long>(s.redone));
  return status;
}
