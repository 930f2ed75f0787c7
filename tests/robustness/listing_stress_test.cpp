// The process lookup of faxreaper under stress: listings of thousands of processes. (What stands
// under the listing file's name is tried in tests/faxreaper/listing_file_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "faxreaper/faxstop.hpp"
#include "faxreaper/platform.hpp"
#include "tests/support/pidns.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// Runs a test body with the current directory in a fresh temporary directory.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override { cwd_.emplace(dir_.path()); }
  void TearDown() override {
    faxreaper::set_platform(nullptr);
    cwd_.reset();
  }
  testsupport::TempDir dir_;
  std::optional<testsupport::ScopedChdir> cwd_;
};

// The listing command writes a listing given by the test instead of the system's.
class GivenListing : public faxreaper::SystemPlatform {
 public:
  explicit GivenListing(std::string listing) : listing_(std::move(listing)) {}
  bool run_command(const char*, int out) override {
    return ::write(out, listing_.data(), listing_.size()) == static_cast<ssize_t>(listing_.size());
  }
  // Every listed process is the user's own.
  bool process_owner(std::uint32_t, std::uint32_t* uid) override {
    *uid = user_id();
    return true;
  }

 private:
  std::string listing_;
};

std::string process_line(unsigned pid, const std::string& name) {
  char head[64];
  std::snprintf(head, sizeof head, " %08X %04X 01 ", pid, pid % 0x10000);
  return head + name + "\n";
}

using ThousandsOfProcesses = InTempDir;

TEST_F(ThousandsOfProcesses, TheMatchesAreFoundInListingOrder) {
  for (unsigned count : {5000u, 100000u}) {
    SCOPED_TRACE(std::to_string(count) + " processes");
    std::string listing = "\n Process and Thread Information\n\n  PID  PPID SID NAME\n";
    const unsigned first = count / 2;
    const unsigned last = count - 1;
    for (unsigned pid = 1; pid <= count; ++pid) {
      const bool fax = pid == first || pid == last;
      listing +=
          process_line(pid, fax ? "/opt/fax/FAXWORKS.EXE" : "/usr/bin/prog" + std::to_string(pid));
    }
    GivenListing fake(listing);
    faxreaper::set_platform(&fake);
    struct Lookup {
      unsigned n;
      unsigned expected;
    };
    for (const Lookup& l : {Lookup{1, first}, Lookup{2, last}, Lookup{3, 0}}) {
      SCOPED_TRACE("n " + std::to_string(l.n));
      console::Capture capture;
      EXPECT_EQ(faxreaper::find_pid("faxworks.exe", l.n), l.expected);
      EXPECT_EQ(capture.text(), l.expected == 0
                                    ? std::string()
                                    : "\n/opt/fax/FAXWORKS.EXE PID=" + std::to_string(l.expected));
      EXPECT_FALSE(testsupport::file_exists(faxreaper::kListFile));
    }
  }
}

}  // namespace
