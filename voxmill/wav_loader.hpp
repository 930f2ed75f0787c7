// The loader of WAV sources: the walk over a file's chunks to its format block and samples, the
// checks of the header as reasons with their one wording, and the stream of the samples,
// reduced to mono 8-bit and converted to 9600 Hz, chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rate_map.hpp"
#include "sink.hpp"
#include "wav_header.hpp"

namespace voxmill {

class InputFile;

// Rates below this leave the size formula without a divisor (the rate enters in whole tens).
inline constexpr std::uint32_t kMinSampleFq = 10;
// The rate converter takes counts below this; a larger target size is refused.
inline constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 30;

// A WAV source as the loader opened it: the checked fields, the sample area, the number of
// frames in it and the number of 9600 Hz samples the encoder gets from them. With --best the
// fields are those it reads by: an extensible float block's format is 3, and a stereo frame
// size of its wider samples is halved as that of 8- and 16-bit ones is.
struct WavInput {
  WAV_HD hd;
  std::uint64_t offset;
  std::uint32_t size;    // bytes of the sample area
  std::uint32_t frames;  // samples after the reduction to mono 8-bit
  std::uint32_t count;   // samples after the rate conversion (frames when the rate stays)
  bool convert;          // the rate is converted
  // The format an extensible block names in its sub-format (1 PCM, 3 IEEE float), else 0.
  std::uint16_t sub_format;
  // The samples the rate conversion would give, also where they are too many.
  std::uint64_t target;
};

// What the loader makes of a WAV source, in the order of its checks. The first two give
// samples to encode; every other ends the run (kUnreadable and kTooLarge with status 3, the
// others with kStatusRefused). wav_message words each.
enum class WavReason : std::uint8_t {
  kKept,        // the samples keep their rate
  kResampled,   // the samples are converted to 9600 Hz
  kUnreadable,  // not a regular file, or its header or chunk headers cannot be read
  kTooLarge,    // 4 GiB or more: its sizes are 32-bit
  kTooSmall,    // shorter than the fixed header
  kModus,
  kBytesPerSample,
  kBitsPerSample,
  kFormat,
  // The same checks with --best, which takes more sample forms.
  kBestBytesPerSample,
  kBestBitsPerSample,
  kBestFormat,
  kNoSamples,        // nothing to encode, refused without a message
  kNoSamplesAtRate,  // nothing to encode at a rate kept, refused after kKept's line
  kRateLow,
  kTooManySamples,
};

inline bool wav_takes(WavReason r) { return r == WavReason::kKept || r == WavReason::kResampled; }

// The loader's first half, printing nothing: takes the length and header of `fp` (and the chunk
// headers it needs), checks them and works out the counts into `in`. `fp` stays open. `in.count`
// is 0 for every reason but the first two.
//
// `exact` (the best-sound path) takes the rate as it is: every rate but 9600 Hz is converted,
// to frames × 9600 / rate samples (rounded down), where the design keeps 9600 to 9699 Hz and
// enters the rate in whole tens. It also takes 24- and 32-bit integer and 32- and 64-bit float
// samples.
WavReason check_wav(InputFile& fp, WavInput& in, bool exact);

// The message a conversion prints for `reason` (with its leading "\n"), the fields taken from
// `in` and `path` being the source's name; empty for kNoSamples.
std::string wav_message(WavReason reason, const WavInput& in, const std::string& path);

// The loader's first half as a conversion runs it: check_wav, then its message printed. Returns
// kStatusOk when there are samples to encode, else the status the run ends with, `fp` closed:
// kStatusFailed for kUnreadable and kTooLarge, kStatusRefused for the other refusals.
int open_wav(InputFile& fp, WavInput& in, bool exact = false);

// What --info tells of a WAV source: the loader's reasons without and with --best, and the
// inputs each found, from one reading of its header and chunks (walked whatever the reasons).
// `fields` is false where the fields could not be had (kUnreadable, kTooLarge, kTooSmall).
struct WavVerdicts {
  WavReason plain;
  WavInput plain_in;
  WavReason best;
  WavInput best_in;
  bool fields;
};
WavVerdicts examine_wav(InputFile& fp);

// The loader's second half: reads the sample area of `in` from `fp` in chunks, reduces each to
// mono 8-bit samples and converts their rate, handing the `in.count` samples to `sink` in
// pieces of at most kPiece. Closes `fp`. False when `fp` ends before the area does, or when
// the sink stops the stream.
bool read_samples(InputFile& fp, const WavInput& in, Sink sink);

// The loader's random-access form, for the engine's encoding job: the samples [i0, i1) of the
// stream read_samples makes, from the frames they need alone, read, reduced and converted in pieces
// through buffers of its own (one per thread). The samples are byte for byte those of
// read_samples.
class SampleReader {
 public:
  // Throws std::bad_alloc.
  explicit SampleReader(const WavInput& in);
  SampleReader(const SampleReader&) = delete;
  SampleReader& operator=(const SampleReader&) = delete;
  ~SampleReader();

  // Whether the rate's ratio lets one slot's frames fit the reader's buffer (it always does
  // unless the source's rate is hundreds of times the voice file's).
  static bool usable(const WavInput& in);

  // False when `fp` ends before the frames do.
  bool read(InputFile& fp, std::uint64_t i0, std::uint64_t i1, std::uint8_t* out);

 private:
  const WavInput& in_;
  std::uint32_t frame_bytes_;
  std::uint64_t piece_;  // slots made at once
  std::unique_ptr<RateMap> map_;
  std::unique_ptr<std::uint8_t[]> raw_;
  std::unique_ptr<std::uint8_t[]> reduced_;
};

}  // namespace voxmill
