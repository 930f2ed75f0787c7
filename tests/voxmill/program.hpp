// The built voxmill, run from a test as a user runs it (VOXMILL_BIN is the program's path).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace testprogram {

inline const std::string kBanner = "\nVOXMILL v0.00c, May 27 1997\n";

// Runs the program with WAVSAMPLERATE set to `rate` (unset when empty) and an alarm, so a
// source that would block ends the test instead of hanging it.
inline testsupport::RunResult run(const std::vector<std::string>& args,
                                  const std::string& rate = "") {
  testsupport::RunOptions options;
  if (rate.empty()) {
    options.env_unset = {"WAVSAMPLERATE"};
  } else {
    options.env_set = {"WAVSAMPLERATE=" + rate};
  }
  options.in_child = [] { ::alarm(20); };
  return testsupport::run_program(VOXMILL_BIN, args, options);
}

// What follows the banner, which must come first.
inline std::string messages(const testsupport::RunResult& r) {
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  return r.out.substr(std::min(r.out.size(), kBanner.size()));
}

// The size of the file at `path`, or 0 when there is none.
inline std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace testprogram
