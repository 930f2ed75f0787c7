// Fuzz target: the listing parser of find_pid on a whole listing held by the in-memory platform
// (its text reading in pieces, the process-line fields, the name match and the n-th match), and the
// process-line parser alone on the whole input as one piece of any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console.hpp"
#include "fake_platform.hpp"
#include "faxstop.hpp"
#include "platform.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The listing command writes the input; every listed process is the user's own.
  testsupport::FakePlatform fake;
  fake.listings = {std::string(reinterpret_cast<const char*>(data), size)};

  for (unsigned n : {1u, 2u}) {
    console::Capture capture;
    const std::uint32_t pid = faxreaper::find_pid(fake, "faxworks.exe", n);
    // A match is announced with its listed name, which holds the searched name.
    const std::string& text = capture.text();
    const std::string tail = " PID=" + std::to_string(pid);
    // (A process listed with the id 0 is announced too, and its 0 reads as "not listed".)
    check((pid == 0 && text.empty()) ||
          (text.find("FAXWORKS.EXE") != std::string::npos && text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0));
  }

  faxreaper::ProcessLine line;
  if (faxreaper::parse_process_line(reinterpret_cast<const char*>(data), size, &line)) {
    const auto* begin = reinterpret_cast<const char*>(data);
    check(!line.name.empty() && line.name.data() > begin + 1 &&
          line.name.data() + line.name.size() <= begin + size);
  }
  return 0;
}
