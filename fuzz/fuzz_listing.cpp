// Fuzz target: the listing parser of find_pid on a whole listing held in memory (its text
// reading in pieces, the process-line fields, the name match and the n-th match), and the
// process-line parser alone on the whole input as one piece of any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/console.hpp"
#include "faxreaper/faxstop.hpp"
#include "faxreaper/platform.hpp"
#include "fuzz/memfd.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The listing file is the input, in memory; the listing command runs nothing and succeeds.
class MemoryListing : public faxreaper::SystemPlatform {
 public:
  fuzzing::MemoryFile file;
  int create_listing(const char*) override { return file.open(); }
  bool run_command(const char*, int) override { return true; }
  void DosDelete(const char*, int) override {}
  // Every listed process is the user's own.
  bool process_owner(std::uint32_t, std::uint32_t* uid) override {
    *uid = user_id();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryListing listing;
  listing.file.set(data, size);
  faxreaper::set_platform(&listing);

  for (unsigned n : {1u, 2u}) {
    console::Capture capture;
    const std::uint32_t pid = faxreaper::find_pid("faxworks.exe", n);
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
  faxreaper::set_platform(nullptr);
  return 0;
}
