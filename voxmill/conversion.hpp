// The steps that the encoder and the decoder share around their streams: the source's length and
// header taken, the destination named and opened, and the ends of a run that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace voxmill {

class InputFile;
class OutputFile;

// Closes `fp` and prints kCantRead with the name it was opened with; returns kStatusFailed.
int cant_read(InputFile& fp);

// Takes the length of `fp` and its first `header_size` bytes into `header`. Returns kStatusOk,
// or the status the run ends with, `fp` closed: kStatusFailed (through cant_read) for a source
// that is not a regular file (only a regular file has a length to trust), is 4 GiB or more
// (sizes are 32-bit) or cannot give the header; kStatusRefused, after `too_short`, for one
// shorter than the header.
int read_source_header(InputFile& fp, std::uint8_t* header, std::size_t header_size,
                       const char* too_short, std::uint64_t& length);

// Gives the destination name `fn` the extension `ext`, unless it is the name of standard output,
// and prints kTo with it. Returns true for standard output.
bool name_destination(std::string& fn, const char* ext);

// Opens the destination: standard output when `to_stdout`, else the file `fn`, never the file
// `src` reads. False when the file cannot be created, after closing `src` and printing
// kCantOpen; the run then ends with kStatusCantCreate.
bool open_destination(const std::string& fn, bool to_stdout, InputFile& src, OutputFile& out);

// Memory ran out while streaming: closes `src`, removes the output and prints kOutOfMemory.
// Returns kStatusFailed.
int out_of_memory(InputFile& src, OutputFile& out);

// The source ended before its length: removes the output, then as cant_read.
int source_ended(InputFile& src, OutputFile& out);

// Closes the output `fn`: kStatusOk when it was written whole; otherwise removes it, prints
// kCantWrite and returns kStatusFailed, or where the destination came to exist meanwhile and
// may not be replaced (--no-clobber), kCantOpen and kStatusCantCreate.
int finish_output(OutputFile& out, const std::string& fn);

}  // namespace voxmill
