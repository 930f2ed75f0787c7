// best_hits ARGS...: runs voxmill's driver on ARGS (a --best encoding) and prints how its units
// met their true start state: how many were searched from a guess, how many of those guesses
// were the true state, and how many blocks were searched again on the chain.
#include <cstdio>

#include "best_encode.hpp"
#include "driver.hpp"

int main(int argc, char** argv) {
  const int status = voxmill::run(argc, argv);
  const voxmill::BestStats& s = voxmill::best_stats;
  std::fprintf(stderr, "\nguessed %lu, hits %lu, blocks searched again %lu\n",
               static_cast<unsigned long>(s.guessed), static_cast<unsigned long>(s.hits),
               static_cast<unsigned long>(s.redone));
  return status;
}
