// Fuzz target: the fax log scanner. check_line on the whole input as one line of any length,
// and a whole read_fax_log reading of the input as the log, held by the in-memory platform.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.hpp"
#include "fake_platform.hpp"
#include "faxlog.hpp"
#include "platform.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One line, terminated where the input ends (or at its first zero byte, as a string ends).
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  const int active = faxreaper::check_line(line.data());
  check(active == 0 || active == 1);

  testsupport::FakePlatform fake;
  fake.write_file("FAX.LOG", std::string(reinterpret_cast<const char*>(data), size));
  console::Capture capture;
  const int count = faxreaper::read_fax_log(fake, "FAX.LOG");
  // Every piece holds at least one byte of the input.
  check(count >= 0 && static_cast<std::size_t>(count) <= size);
  check(capture.text() ==
        std::string("\nRead FAX.LOG") +
            (count > 0 ? " ... Send or Spool in progress" : " ... no fax activity"));
  return 0;
}
