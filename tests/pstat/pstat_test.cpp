// PSTAT against real processes (children of the test, one running and one a zombie) and
// outputs that cannot take the whole listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pidns.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace {

using testsupport::run_program;

std::string hex8(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lX", v);
  return buf;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The listing line of `pid`, or "" when there is none.
std::string line_of(const std::string& listing, pid_t pid) {
  for (const std::string& line : lines_of(listing)) {
    if (line.rfind(" " + hex8(static_cast<unsigned long>(pid)) + " ", 0) == 0) return line;
  }
  return {};
}

// Waits until the exec of `pid` has made `exe` its executable: true once it has, false after a
// minute (a loaded machine may take seconds to run a new program).
bool wait_for_exec(pid_t pid, const std::string& exe) {
  for (int i = 0; i < 6000; ++i) {
    char buf[4096];
    const ssize_t got =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (got > 0 && std::string(buf, static_cast<std::size_t>(got)) == exe) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(Pstat, ListsARunningChildWithTheFullPathOfItsExecutable) {
  // A copy under a name with a blank: the name stays one field.
  testsupport::TempDir dir;
  const std::string exe = std::filesystem::canonical(dir.path()).string() + "/my sleep";
  std::filesystem::copy_file("/bin/sleep", exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const pid_t child = testsupport::start_program(exe, {"30"});
  ASSERT_GT(child, 0);
  const bool ran = wait_for_exec(child, exe);
  const auto r = run_program(PSTAT_BIN, {"/C"});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(ran) << "the child did not run " << exe;

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string expected_name = exe;
  for (char& c : expected_name) {
    if (c == ' ') c = '?';
  }
  EXPECT_EQ(line_of(r.out, child), " " + hex8(static_cast<unsigned long>(child)) + " " +
                                       hex8(static_cast<unsigned long>(::getpid())) + " " +
                                       hex8(static_cast<unsigned long>(::getsid(0))) + " " +
                                       expected_name);

  // Every line is a header line without a digit at index 1, or a process line of four fields.
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GT(lines.size(), 3u);
  bool in_header = true;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const bool process_line = line.size() > 1 && line[1] >= '0' && line[1] <= '9';
    if (!process_line) {
      EXPECT_TRUE(in_header);
      continue;
    }
    in_header = false;
    std::istringstream fields(line);
    std::string id, parent, session, name, rest;
    fields >> id >> parent >> session >> name;
    EXPECT_EQ(line[0], ' ');
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(parent.size(), 8u);
    EXPECT_EQ(session.size(), 8u);
    EXPECT_FALSE(name.empty());
    EXPECT_FALSE(fields >> rest);
  }
}

TEST(Pstat, NamesTheProgramAWineLoaderRuns) {
  // A copy of sleep under a loader's name, started with the Windows program's path as the first
  // word of its command line, as Wine's loader shows itself. The Windows name is listed in upper
  // case (ASCII letters only), the names of other programs as they are.
  testsupport::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  const char* windows_path = "C:\\Program Files\\FaxWorks\\FAXWORKS.EXE";
  struct Case {
    const char* exe;
    const char* first_word;
    std::string listed;
  } cases[] = {
      {"wine", windows_path, "C:\\PROGRAM?FILES\\FAXWORKS\\FAXWORKS.EXE"},
      {"wine64", "fw/faxworks.exe", "FW/FAXWORKS.EXE"},
      {"wine-preloader", "fw/FaxWorks.exe", "FW/FAXWORKS.EXE"},
      {"wine64-preloader", "fw/FAXWORKS.EXE", "FW/FAXWORKS.EXE"},
      {"wine64", "/opt/\xc3\xa9t\xc3\xa9/fax\xc3\xa9.exe",
       "/OPT/\xc3\xa9T\xc3\xa9/FAX\xc3\xa9.EXE"},
      // Only the loaders: any other program is listed by its executable, as it is.
      {"winecfg", "fw/FAXWORKS.EXE", base + "/winecfg"},
      {"notwine64", "fw/faxworks.exe", base + "/notwine64"},
      // Nothing to name: the loader itself is listed, as it is.
      {"wine64", "", base + "/wine64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " as \"" + c.first_word + "\"");
    const std::string exe = base + "/" + c.exe;
    std::filesystem::copy_file("/bin/sleep", exe,
                               std::filesystem::copy_options::overwrite_existing);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(exe.c_str(), c.first_word, "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const bool ran = wait_for_exec(child, exe);
    const auto r = run_program(PSTAT_BIN, {"/C"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(ran) << "the child did not run " << exe;
    EXPECT_EQ(r.status, 0);
    const std::string line = line_of(r.out, child);
    ASSERT_GT(line.size(), 28u);
    EXPECT_EQ(line.substr(28), c.listed);
  }
}

// A process whose main thread has ended runs on in its other threads: it is listed, under its
// executable (or, for a Wine loader, the program it runs) as its other threads show it, since
// its own directory in /proc shows neither any more. Before, the main thread's Z left it out.
TEST(Pstat, ListsAProcessWhoseMainThreadHasEnded) {
  testsupport::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  const struct {
    const char* exe;
    const char* first_word;
    std::string listed;
  } cases[] = {
      {"FAXWORKS.EXE", "FAXWORKS.EXE", base + "/FAXWORKS.EXE"},
      {"wine64", "fw/faxworks.exe", "FW/FAXWORKS.EXE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    const std::string exe = base + "/" + c.exe;
    std::filesystem::copy_file(TEST_LEADERLESS_BIN, exe);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(exe.c_str(), c.first_word, "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const bool ready = testsupport::wait_until_main_thread_ended(child);
    const auto r = ready ? run_program(PSTAT_BIN, {"/C"}) : testsupport::RunResult{};
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(ready) << "the main thread did not end alone";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(line_of(r.out, child), " " + hex8(static_cast<unsigned long>(child)) + " " +
                                         hex8(static_cast<unsigned long>(::getpid())) + " " +
                                         hex8(static_cast<unsigned long>(::getsid(0))) + " " +
                                         c.listed);
  }
}

TEST(Pstat, LeavesZombiesOut) {
  const pid_t child = testsupport::start_program("/bin/true", {});
  ASSERT_GT(child, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto r = run_program(PSTAT_BIN, {"/C"});
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(line_of(r.out, child), "");
  EXPECT_NE(line_of(r.out, ::getpid()), "");
}

// A listing that cannot be written whole is a failure, never a short listing that passes for a
// whole one: to a full device, and to a file that a size limit cuts at every few bytes.
TEST(Pstat, AListingCutShortFails) {
  testsupport::RunOptions full;
  full.in_child = [] {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd >= 0) ::dup2(fd, 1);
  };
  EXPECT_EQ(run_program(PSTAT_BIN, {"/C"}, full).status, 1);
  testsupport::TempDir dir;
  for (unsigned long limit : {0ul, 10ul, 60ul}) {
    SCOPED_TRACE(limit);
    const std::string out = dir.file("listing");
    testsupport::RunOptions cut;
    const auto limit_size = testsupport::limit_file_size(limit);
    cut.in_child = [out, limit_size] {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 1);
      limit_size();
      std::signal(SIGXFSZ, SIG_IGN);  // a failed write, as on a full disk, not the signal
    };
    EXPECT_EQ(run_program(PSTAT_BIN, {"/C"}, cut).status, 1);
  }
}

// Without /proc (an empty file system in its place) there is nothing to list from: a failure,
// never a listing without processes that passes for a system where the fax program is not
// running. Before, that empty listing came with status 0.
TEST(Pstat, WithoutProcFails) {
  if (const std::string why = testsupport::without_proc_unusable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto r = run_program(testsupport::kShell, testsupport::without_proc(PSTAT_BIN, {"/C"}));
  if (r.status == testsupport::kNoMountNamespace) {
    GTEST_SKIP() << "no mount namespace of its own can be made here";
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Pstat, WithoutTheListingOptionShowsItsUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"/X"}, {"/C", "more"}}) {
    const auto r = run_program(PSTAT_BIN, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Usage: PSTAT /C   (lists the running processes)\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
