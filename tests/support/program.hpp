// The built voxmill, run from a test as a user runs it (VOXMILL_BIN is the program's path).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "process.hpp"
#include "tempdir.hpp"

namespace testprogram {

inline const std::string kBanner = "\nVOXMILL v0.00c, May 27 1997\n";

// The usage text that follows the banner, with `self` as the program's name.
inline std::string usage(const std::string& self) {
  return "\nUsage:\n" + self +
         " <SrcFile> <DstFile> <ConvType> <Vers>"
         "\nConvType:  0 ... ADPCM to WAV"
         "\n           1 ... WAV to 2 Bit ADPCM"
         "\n           2 ... WAV to 3 Bit ADPCM"
         "\nVers:      Zyxel ROM-Version"
         "\n\n           SET WAVSAMPLERATE=9600";
}

// Runs the program with WAVSAMPLERATE set to `rate` (unset when empty) and an alarm of
// `alarm_seconds` (none when 0), so a source that would block ends the test instead of hanging it.
inline testsupport::RunResult run(const std::vector<std::string>& args,
                                  const std::string& rate = "", unsigned alarm_seconds = 20) {
  testsupport::RunOptions options;
  if (rate.empty()) {
    options.env_unset = {"WAVSAMPLERATE"};
  } else {
    options.env_set = {"WAVSAMPLERATE=" + rate};
  }
  if (alarm_seconds != 0) options.in_child = [alarm_seconds] { ::alarm(alarm_seconds); };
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

// A file of `header` followed by zero bytes up to `size` bytes, taking no disk space.
inline void sparse_file(const std::string& path, const std::vector<std::uint8_t>& header,
                        std::uint64_t size) {
  testsupport::write_file(path, header);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

}  // namespace testprogram
