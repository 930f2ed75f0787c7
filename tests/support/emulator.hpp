// Whether the tests run under an emulator: tools/cross.sh sets VOXMILL_TEST_EMULATOR (to
// "qemu-user") for the architectures it runs under qemu-user. There the emulator, not the
// kernel, answers some questions: /proc/self/stat is qemu's own rendering, and an address-space
// limit falls on qemu itself (its translation buffer) before the program. The tests of those
// skip, or skip that part, and say why; natively the variable is unset.
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

// The emulator's name, or "" when the tests run natively.
inline std::string emulator() {
  const char* name = std::getenv("VOXMILL_TEST_EMULATOR");
  return name != nullptr ? name : "";
}

// Why an address-space limit says nothing about the program here, or "" where it does.
inline std::string address_space_limits_unusable() {
  if (emulator().empty()) return "";
  return "under " + emulator() + " an address-space limit falls on the emulator, not the program";
}

}  // namespace testsupport
