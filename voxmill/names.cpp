// Destination names: DstFile rewritten to the name of the file written.
#include "names.hpp"

#include "ascii.hpp"

namespace voxmill {

std::string& make_ext(std::string& fn, const char* ex) {
  // Only the file-name part is rewritten: names are case-sensitive here, and a dot in a
  // directory (or the dots of "../") must not cut the name there.
  const std::size_t slash = fn.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  for (std::size_t i = start; i < fn.size(); ++i) {
    fn[i] = ascii::to_upper(fn[i]);
  }
  const std::size_t dot = fn.find('.', start);
  if (dot != std::string::npos) fn.erase(dot);
  fn += ex;
  return fn;
}

}  // namespace voxmill
