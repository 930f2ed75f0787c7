// WAV to voice file for the best sound (--best): the WAV's samples at full precision, their
// rate brought to 9600 Hz by libsoxr, and the codes chosen by a beam search (trellis.hpp)
// instead of one at a time. The file is a voice file like any other: the design's decoder
// plays it.
//
// What the output is, whatever the number of threads: the samples are searched in blocks of
// kBlock, each from the decoder's state at the end of the block before (the first from the
// codec's start state), with the kLookahead samples after it steering its choice. The threads
// take longer units of blocks each and search them from a guessed state (the end of a search
// over the kWarmup samples before the unit from the start state); once the true state at the
// unit's start is known, its blocks are searched again from it until the state at a block's
// start is the guessed run's, and from there the guessed run's codes are the true ones. A
// block's search collapses the beam to its best path, so two runs whose states meet at a
// block's start go on identically. The units are the chunks of the engine's third job
// (engine.hpp); the search keeps its own block, finer than the engine's kCheckEvery, and its
// own unit, shorter than kChunkLength, since a thread's targets take four bytes a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace voxmill {

class InputFile;
class OutputFile;
struct WavInput;

// The paths kept by the search: +0.2 dB (3-bit) over 16 paths at twice the cost, 0.15 dB less
// than 64 paths at half of it; the cost of 64 passes ten times that of sox's conversion on two
// CPUs (docs/performance.md).
inline constexpr unsigned kBeam = 24;
// Samples in a block, and the samples after it that its search looks ahead over.
inline constexpr std::size_t kBlock = 2048;
inline constexpr std::size_t kLookahead = 64;
// Samples in the unit a thread takes (unless engine_config.chunk says, rounded up to whole
// blocks), and the samples before it that its guess is searched over.
inline constexpr std::size_t kUnit = std::size_t{1} << 16;
inline constexpr std::size_t kWarmup = 8 * kBlock;

// How the units of a run met their true start state (for the measurements, tools/best_hits):
// units searched from a guess, those whose guess was the true state, and the blocks searched
// again.
struct BestStats {
  std::uint64_t guessed = 0;
  std::uint64_t hits = 0;
  std::uint64_t redone = 0;
};

// As voxmill() (encode.hpp), for the best sound; `in` was opened with the exact rate
// (open_wav). Same messages, statuses and output replacement. With `norm` (--norm, a level of
// dB relative to full scale, at most 0), the source is read twice: once for the loudest of its
// targets, then for the search, with every target's level changed so that the loudest lies at
// that level (peak_gain, best_targets.hpp). With `stats`, how the run's units met their true
// start state is left there.
int best_voxmill(InputFile& src, const WavInput& in, std::uint16_t type, std::string& fn,
                 OutputFile& out, std::optional<double> norm = std::nullopt,
                 BestStats* stats = nullptr);

}  // namespace voxmill
