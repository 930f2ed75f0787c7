// The steps around a conversion's stream that the encoder and the decoder share: the source's
// header, the destination's name and open, and the ends of a run.
#include "conversion.hpp"

#include "console.hpp"
#include "input_file.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "output_file.hpp"
#include "status.hpp"

namespace voxmill {

int cant_read(InputFile& fp) {
  fp.close();
  console::print(kCantRead, fp.path().c_str());
  return kStatusFailed;
}

int read_source_header(InputFile& fp, std::uint8_t* header, std::size_t header_size,
                       const char* too_short, std::uint64_t& length) {
  if (!fp.is_regular()) return cant_read(fp);
  length = fp.length();
  // A length of exactly UINT32_MAX still passes, so zvd2wav can narrow the length less the header
  // to 32 bits without loss.
  if (length > UINT32_MAX) return cant_read(fp);
  if (length < header_size) {
    fp.close();
    console::print("%s", too_short);
    return kStatusRefused;
  }
  if (!fp.read_at(0, header, header_size)) return cant_read(fp);
  return kStatusOk;
}

bool name_destination(std::string& fn, const char* ext) {
  const bool to_stdout = is_standard_stream(fn);
  // Rewrites the caller's string, so opening and later error messages use the final name.
  if (!to_stdout) make_ext(fn, ext);
  console::print(kTo, fn.c_str());
  return to_stdout;
}

bool open_destination(const std::string& fn, bool to_stdout, InputFile& src, OutputFile& out) {
  if (to_stdout) {
    out.open_standard_output();
    return true;
  }
  if (out.create(fn, &src)) return true;
  src.close();
  console::print(out.refused_existing() ? kExists : kCantOpen, fn.c_str());
  return false;
}

int out_of_memory(InputFile& src, OutputFile& out) {
  src.close();
  out.discard();
  console::print("%s", kOutOfMemory);
  return kStatusFailed;
}

int source_ended(InputFile& src, OutputFile& out) {
  out.discard();
  return cant_read(src);
}

int finish_output(OutputFile& out, const std::string& fn) {
  if (out.close()) return kStatusOk;
  out.discard();
  if (out.unflushed()) {
    console::print(kCantFlush, fn.c_str());
    return kStatusUnflushed;
  }
  // A destination that appeared while the output was written, with --no-clobber.
  if (out.refused_existing()) {
    console::print(kExists, fn.c_str());
    return kStatusCantCreate;
  }
  console::print(kCantWrite, fn.c_str());
  return kStatusFailed;
}

}  // namespace voxmill
