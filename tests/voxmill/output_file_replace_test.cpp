// voxmill never loses a file, through the built program. Every kind of destination (the
// source's own name, a symbolic link to the source, a hard link to it, an unrelated file, no
// file) under every way a run can end early (a file-size limit, an address-space limit, SIGTERM
// in the middle of the output) leaves the directories exactly as they were: the same names, the
// same files (inode, mode, bytes), no temporary file. The same destinations in runs that
// succeed; destinations that are no regular file; files of another user; closed standard
// streams; a source that is its own destination by the rewritten name.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "other_user.hpp"
#include "process.hpp"
#include "program.hpp"
#include "snapshot.hpp"
#include "tempdir.hpp"
#include "wavfile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::describe;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Snapshot;
using testsupport::snapshot;
using testsupport::WavLayout;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---- Conversions and destinations ----

struct Conversion {
  const char* name;
  const char* conv_type;
  const char* ext;       // of the destination
  Bytes head;            // the start of the source
  std::uint64_t size;    // the source's length: zero bytes (a sparse file) after `head`
  std::int64_t kill_at;  // SIGTERM once the temporary file has more bytes than this
};

// Long enough that SIGTERM meets them in the middle of their output: 64 MB of 9600 Hz samples
// encoded as they are, 16 MB of 2-bit codes decoded into 64 MB of samples; the temporary file
// grows from the start in both.
std::vector<Conversion> long_conversions() {
  return {
      {"encoding", "2", ".ZVD",
       [] {
         Bytes b = testsupport::wav_header(WavLayout{}, 64u << 20);
         const Bytes data = testsupport::signal_bytes(1 << 20);
         b.insert(b.end(), data.begin(), data.end());
         return b;
       }(),
       44 + (std::uint64_t{64} << 20), 0},
      {"decoding", "0", ".WAV", testsupport::zvd_file(1, testsupport::signal_bytes(1 << 20)),
       16 + (std::uint64_t{16} << 20), -1},
  };
}

std::vector<Conversion> short_conversions() {
  return {
      {"encoding", "2", ".ZVD",
       testsupport::wav_file(WavLayout{1, 2, 22050, 2, 16}, testsupport::signal_bytes(40000)), 0,
       0},
      {"decoding", "0", ".WAV", testsupport::zvd_file(2, testsupport::signal_bytes(9000)), 0, 0},
  };
}

enum class Dest { kSameName, kSymlink, kHardLink, kExisting, kNew };

const char* dest_name(Dest d) {
  switch (d) {
    case Dest::kSameName:
      return "the source's own name";
    case Dest::kSymlink:
      return "a symbolic link to the source";
    case Dest::kHardLink:
      return "a hard link to the source";
    case Dest::kExisting:
      return "an unrelated file";
    case Dest::kNew:
      return "no file";
  }
  return "";
}

constexpr Dest kDests[] = {Dest::kSameName, Dest::kSymlink, Dest::kHardLink, Dest::kExisting,
                           Dest::kNew};

struct Arranged {
  std::string source;   // the source file
  std::string dst_arg;  // DstFile as given
  std::string dest;     // the destination name as the program prints it
};

void put_source(const std::string& path, const Conversion& c) {
  testsupport::write_file(path, c.head);
  if (c.size > c.head.size()) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
  }
}

// The source and destination of `d` in `dir`; a symbolic link points into the subdirectory
// "sub", so that the file it names lies elsewhere than the link.
Arranged arrange(const testsupport::TempDir& dir, Dest d, const Conversion& c) {
  EXPECT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  Arranged a{dir.file("source"), dir.file("out"), dir.file(std::string("OUT") + c.ext)};
  switch (d) {
    case Dest::kSameName:
      a.source = dir.file(std::string("SAME") + c.ext);
      a.dst_arg = dir.file("same");
      a.dest = a.source;
      put_source(a.source, c);
      break;
    case Dest::kSymlink:
      a.source = dir.file("sub/source");
      put_source(a.source, c);
      EXPECT_EQ(::symlink("sub/source", a.dest.c_str()), 0);
      break;
    case Dest::kHardLink:
      put_source(a.source, c);
      EXPECT_EQ(::link(a.source.c_str(), a.dest.c_str()), 0);
      break;
    case Dest::kExisting:
      put_source(a.source, c);
      testsupport::write_file(a.dest, std::string("precious\n"));
      EXPECT_EQ(::chmod(a.dest.c_str(), 0640), 0);
      break;
    case Dest::kNew:
      put_source(a.source, c);
      break;
  }
  return a;
}

RunOptions plain_options() {
  RunOptions options;
  options.env_unset = {"WAVSAMPLERATE"};
  return options;
}

// The size of the temporary file under `dir` (found by its prefix), or -1 while there is none.
std::int64_t temp_file_size(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(".voxmill-", 0) != 0) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

enum class Fault { kFileSize, kAddressSpace, kSigterm };

// The highest address-space limit, in steps of 64 KiB, under which conversion `c` of a source to
// a new file runs out of memory. The program's memory does not grow with its input, so only a
// limit just above what it starts with reaches an allocation; a destination that needs more
// names or checks than a new file runs out of memory under it too.
[[maybe_unused]] rlim_t out_of_memory_limit(const Conversion& c) {
  rlim_t found = 0;
  for (rlim_t limit = 1 << 20; limit < (rlim_t{64} << 20); limit += 1 << 16) {
    testsupport::TempDir dir;
    put_source(dir.file("source"), c);
    RunOptions options = plain_options();
    options.in_child = [limit] {
      const rlimit lim{limit, limit};
      ::setrlimit(RLIMIT_AS, &lim);
    };
    const RunResult r = testsupport::run_program(
        VOXMILL_BIN, {dir.file("source"), dir.file("out"), c.conv_type}, options);
    if (r.status == 0) break;
    if (r.status == 3 && ends_with(r.out, "\nOut of memory.")) found = limit;
  }
  EXPECT_NE(found, 0u) << "no limit reaches an allocation";
  return found;
}

// The highest limit at or below `from`, in steps of 64 KiB, under which conversion `c` into the
// destination `d` runs out of memory (0 for none). A thread that cannot be had is done without,
// so where a destination's names and checks take their memory in another order than a new
// file's, a run can get through under the new file's limit by working alone; how the program's
// own bytes fall into pages decides it. Each destination is held to a limit of its own.
[[maybe_unused]] rlim_t out_of_memory_limit_below(const Conversion& c, Dest d, rlim_t from) {
  for (rlim_t limit = from; limit >= rlim_t{1} << 20; limit -= 1 << 16) {
    testsupport::TempDir dir;
    const Arranged a = arrange(dir, d, c);
    RunOptions options = plain_options();
    options.in_child = [limit] {
      const rlimit lim{limit, limit};
      ::setrlimit(RLIMIT_AS, &lim);
    };
    const RunResult r =
        testsupport::run_program(VOXMILL_BIN, {a.source, a.dst_arg, c.conv_type}, options);
    if (r.status == 3 && ends_with(r.out, "\nOut of memory.")) return limit;
  }
  return 0;
}

TEST(OutputFileReplace, EveryDestinationUnderEveryFaultStaysAsItWas) {
  const struct {
    const char* name;
    Fault fault;
  } faults[] = {{"file-size limit", Fault::kFileSize},
                {"address-space limit", Fault::kAddressSpace},
                {"SIGTERM", Fault::kSigterm}};
  const std::string unusable = testsupport::address_space_limits_unusable();
  for (const Conversion& c : long_conversions()) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlim_t tight = unusable.empty() ? out_of_memory_limit(c) : 0;
#endif
    for (const auto& f : faults) {
#if defined(__SANITIZE_ADDRESS__)
      if (f.fault == Fault::kAddressSpace) {
        std::printf(
            "[ info ] %s, %s: skipped, the sanitizer's shadow memory does not fit an "
            "address-space limit\n",
            c.name, f.name);
        continue;
      }
#endif
      if (f.fault == Fault::kAddressSpace && !unusable.empty()) {
        std::printf("[ info ] %s, %s: skipped, %s\n", c.name, f.name, unusable.c_str());
        continue;
      }
      for (Dest d : kDests) {
        SCOPED_TRACE(std::string(c.name) + ", " + f.name + ", " + dest_name(d));
        testsupport::TempDir dir;
        const Arranged a = arrange(dir, d, c);
        const Snapshot before = snapshot(dir.path());
        RunOptions options = plain_options();
        int status = 3;
        std::string message;
        switch (f.fault) {
          case Fault::kFileSize:
            // The program's own answer to the limit: SIGXFSZ keeps its default action here.
            options.in_child = testsupport::limit_file_size(4096);
            message = "\nCan't write \"" + a.dest + "\".";
            break;
          case Fault::kAddressSpace:
#if !defined(__SANITIZE_ADDRESS__)
            options.in_child = [limit = out_of_memory_limit_below(c, d, tight)] {
              const rlimit lim{limit, limit};
              ::setrlimit(RLIMIT_AS, &lim);
            };
#endif
            message = "\nOut of memory.";
            break;
          case Fault::kSigterm:
            status = 128 + SIGTERM;
            options.while_running = [&dir, &c](pid_t pid) {
              for (int waited = 0; waited < 60000; ++waited) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                        0 &&
                    info.si_pid == pid) {
                  return;  // ended on its own
                }
                if (temp_file_size(dir.path()) > c.kill_at) {
                  ::kill(pid, SIGTERM);
                  return;
                }
                ::usleep(1000);
              }
            };
            break;
        }
        const RunResult r =
            testsupport::run_program(VOXMILL_BIN, {a.source, a.dst_arg, c.conv_type}, options);
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
        if (message.empty()) {
          EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
        } else {
          EXPECT_TRUE(ends_with(r.out, message)) << r.out;
        }
        const Snapshot after = snapshot(dir.path());
        EXPECT_TRUE(after == before)
            << "before:" << describe(before) << "\nafter:" << describe(after);
      }
    }
  }
}

// The output of `c` written to a fresh name elsewhere: what every destination must end up with.
Bytes expected_output(const Conversion& c) {
  testsupport::TempDir apart;
  put_source(apart.file("source"), c);
  const RunResult r = testsupport::run_program(
      VOXMILL_BIN, {apart.file("source"), apart.file("x"), c.conv_type}, plain_options());
  EXPECT_EQ(r.status, 0) << r.out;
  return testsupport::read_file(apart.file(std::string("X") + c.ext));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sends `sig` to the program `pid` once the temporary file under `dir` holds more than `at`
// bytes, unless the program has ended before.
void signal_when_writing(pid_t pid, int sig, const std::string& dir, std::int64_t at) {
  for (int waited = 0; waited < 60000; ++waited) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return;  // ended on its own
    }
    if (temp_file_size(dir) > at) {
      ::kill(pid, sig);
      return;
    }
    ::usleep(1000);
  }
}

// Every signal that another process, the terminal or a limit sends and whose default action
// ends the program removes the output and ends it with its own status (SIGQUIT and SIGXCPU
// as their default would, with a core dump where one may be written); the destination stays
// as it was.
TEST(OutputFileReplace, EverySignalThatEndsTheProgramLeavesTheDestinationAsItWas) {
  const int signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE, SIGALRM, SIGTERM,  SIGUSR1, SIGUSR2,
                         SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGRTMIN, SIGRTMAX};
  const Conversion c = long_conversions()[1];  // a decoding
  for (int sig : signals) {
    if (sig == SIGRTMAX && !testsupport::emulator().empty()) {
      // qemu-user keeps the host's last real-time signal for itself: the program's is never sent.
      std::printf("[ info ] SIGRTMAX skipped: under %s it cannot reach the program\n",
                  testsupport::emulator().c_str());
      continue;
    }
    SCOPED_TRACE(std::string("signal ") + std::to_string(sig));
    testsupport::TempDir dir;
    const Arranged a = arrange(dir, Dest::kExisting, c);
    const Snapshot before = snapshot(dir.path());
    RunOptions options = plain_options();
    options.in_child = [] {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
    };
    options.while_running = [&dir, &c, sig](pid_t pid) {
      signal_when_writing(pid, sig, dir.path(), c.kill_at);
    };
    const RunResult r =
        testsupport::run_program(VOXMILL_BIN, {a.source, a.dst_arg, c.conv_type}, options);
    EXPECT_EQ(r.status, 128 + sig) << r.out;
    const Snapshot after = snapshot(dir.path());
    EXPECT_TRUE(after == before) << "before:" << describe(before) << "\nafter:" << describe(after);
  }
}

// The status tells the truth about the destination: 0 when it is the complete new file, 128 + n
// when it is exactly as it was. strace delivers SIGTERM at the system call where it is to come:
// on entering the rename (during it, as far as the program can tell) and on entering the call
// that blocks the signals before the rename (so that it is pending when the rename would come).
TEST(OutputFileReplace, ASignalAroundTheRenameEndsTheRunWithTheStatusOfTheDestination) {
  const char* const strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is missing";
  const Conversion c = short_conversions()[1];  // a decoding without threads
  const Bytes expected = expected_output(c);
  const auto traced = [&](const testsupport::TempDir& dir, const Arranged& a,
                          const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {"-qq", "-o", dir.file("trace")};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.insert(args.end(), {"--", VOXMILL_BIN, a.source, a.dst_arg, c.conv_type});
    RunOptions options = plain_options();
    // LeakSanitizer's check at the end traces the program itself, which a traced program
    // cannot be; the leaks are the other tests' to find.
    options.env_set = {"ASAN_OPTIONS=detect_leaks=0"};
    return testsupport::run_program(strace, args, options);
  };

  // Which of the program's calls to rt_sigprocmask comes last before the rename.
  unsigned blocking_call = 0;
  {
    testsupport::TempDir dir;
    const Arranged a = arrange(dir, Dest::kExisting, c);
    const RunResult r = traced(dir, a, {"-e", "trace=rt_sigprocmask,renameat,renameat2"});
    if (r.status != 0) GTEST_SKIP() << "strace cannot trace here: " << r.out << r.err;
    const auto trace = testsupport::read_file(dir.file("trace"));
    const std::string text(trace.begin(), trace.end());
    unsigned count = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      if (line.rfind("rt_sigprocmask(", 0) == 0) ++count;
      if (line.rfind("rename", 0) == 0) {
        blocking_call = count;
        break;
      }
      at = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_NE(blocking_call, 0u) << text;
  }

  // strace injects only into the calls it traces.
  const struct {
    const char* name;
    std::string calls;
    std::string when;
    bool replaced;
  } cases[] = {
      {"during the rename", "renameat,renameat2", "", true},
      {"before the rename", "rt_sigprocmask", ":when=" + std::to_string(blocking_call), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    const Arranged a = arrange(dir, Dest::kExisting, c);
    const Bytes old = testsupport::read_file(a.dest);
    const RunResult r = traced(
        dir, a, {"-e", "trace=" + k.calls, "-e", "inject=" + k.calls + ":signal=SIGTERM" + k.when});
    ::unlink(dir.file("trace").c_str());
    EXPECT_EQ(r.status, k.replaced ? 0 : 128 + SIGTERM) << r.out << r.err;
    EXPECT_EQ(testsupport::read_file(a.dest), k.replaced ? expected : old);
    EXPECT_EQ(temp_file_size(dir.path()), -1);
  }
}

// A signal that is ignored when the program starts (as under nohup), or blocked by the mask it
// starts with (a launcher that blocks SIGTERM, then execs it), never ends the program, so it
// cancels nothing either: the output goes in place, status 0. The kernel keeps such a signal
// waiting while the program holds the signals back for the rename; strace delivers the ignored
// SIGHUP just then, on entering the call that asks which are waiting, and the blocked SIGTERM
// waits from before the program starts. A SIGHUP that is not ignored, delivered so, cancels the
// run: the delivery reaches the program.
TEST(OutputFileReplace, ASignalIgnoredOrBlockedAtStartNeverCancelsTheRun) {
  const char* const strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is missing";
  const RunResult can_trace = testsupport::run_program(strace, {"-qq", "-o", "/dev/null", "true"});
  if (can_trace.status != 0) GTEST_SKIP() << "strace cannot trace here: " << can_trace.err;
  const std::vector<Conversion> shorts = short_conversions();
  const struct {
    const char* name;
    const Conversion& c;
    bool best;
  } runs[] = {
      {"decoding", shorts[1], false},
      {"encoding", shorts[0], false},
      {"--best decoding", shorts[1], true},
      {"--best encoding", shorts[0], true},
  };
  enum class Start { kIgnored, kBlocked, kHandled };
  const struct {
    const char* name;
    Start start;
    int status;
  } starts[] = {
      {"SIGHUP ignored at start", Start::kIgnored, 0},
      {"SIGTERM blocked at start", Start::kBlocked, 0},
      {"SIGHUP handled", Start::kHandled, 128 + SIGHUP},
  };
  for (const auto& run : runs) {
    const Conversion& c = run.c;
    std::vector<std::string> args;
    if (run.best) args.emplace_back("--best");
    Bytes expected;  // the output of a run that no signal meets
    {
      testsupport::TempDir dir;
      put_source(dir.file("source"), c);
      std::vector<std::string> plain = args;
      plain.insert(plain.end(), {dir.file("source"), dir.file("x"), c.conv_type});
      const RunResult r = testsupport::run_program(VOXMILL_BIN, plain, plain_options());
      // --best needs libsoxr, which a run on a foreign architecture may not have.
      if (run.best && r.out.find("Can't load") != std::string::npos) {
        std::printf("[ info ] %s: skipped, libsoxr cannot be loaded\n", run.name);
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.out;
      expected = testsupport::read_file(dir.file(std::string("X") + c.ext));
    }
    for (const auto& start : starts) {
      SCOPED_TRACE(std::string(run.name) + ", " + start.name);
      testsupport::TempDir dir;
      const Arranged a = arrange(dir, Dest::kExisting, c);
      const Bytes old = testsupport::read_file(a.dest);
      std::vector<std::string> command = args;
      command.insert(command.end(), {a.source, a.dst_arg, c.conv_type});
      RunOptions options = plain_options();
      // LeakSanitizer's check at the end traces the program itself, which a traced program
      // cannot be; the leaks are the other tests' to find.
      options.env_set = {"ASAN_OPTIONS=detect_leaks=0"};
      std::string program = VOXMILL_BIN;
      if (start.start == Start::kBlocked) {
        options.in_child = [] {
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          ::sigprocmask(SIG_BLOCK, &term, nullptr);
          ::raise(SIGTERM);
        };
      } else {
        std::vector<std::string> traced = {"-qq",
                                           "-o",
                                           "/dev/null",
                                           "-e",
                                           "trace=rt_sigpending",
                                           "-e",
                                           "inject=rt_sigpending:signal=SIGHUP",
                                           "--"};
        if (start.start == Start::kIgnored) {
          traced.insert(traced.end(), {"/usr/bin/env", "--ignore-signal=HUP"});
        }
        traced.emplace_back(VOXMILL_BIN);
        command.insert(command.begin(), traced.begin(), traced.end());
        program = strace;
      }
      const RunResult r = testsupport::run_program(program, command, options);
      EXPECT_EQ(r.status, start.status) << r.out << r.err;
      EXPECT_EQ(testsupport::read_file(a.dest), start.status == 0 ? expected : old);
      EXPECT_EQ(temp_file_size(dir.path()), -1);
    }
  }
}

// Where the directory cannot be forced to disk after the rename (fsync fails), the new file is in
// place and complete, and cannot be taken back; the run says so, with a status of its own, so
// that a script does not take the replacement for safe on disk (and remove the source, say). A
// new file, which is never forced to disk, is not concerned.
TEST(OutputFileReplace, AReplacementWhoseDirectoryCannotBeFlushedSaysSo) {
  if (const std::string why = testsupport::seccomp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const Conversion& c : short_conversions()) {
    const Bytes expected = expected_output(c);
    for (const Dest d : {Dest::kExisting, Dest::kNew}) {
      SCOPED_TRACE(std::string(c.name) + ", " + dest_name(d));
      testsupport::TempDir dir;
      const Arranged a = arrange(dir, d, c);
      RunOptions options = plain_options();
      options.in_child = testsupport::fail_system_call(__NR_fsync, EIO);
      const RunResult r =
          testsupport::run_program(VOXMILL_BIN, {a.source, a.dst_arg, c.conv_type}, options);
      if (d == Dest::kNew) {
        EXPECT_EQ(r.status, 0) << r.out;
      } else {
        EXPECT_EQ(r.status, 6) << r.out;
        EXPECT_TRUE(ends_with(r.out, "\nCan't flush the directory of \"" + a.dest +
                                         "\" to disk: the new file is in place, but a power "
                                         "failure may bring back the old one."))
            << r.out;
      }
      EXPECT_EQ(testsupport::read_file(a.dest), expected);
      EXPECT_EQ(temp_file_size(dir.path()), -1);
    }
  }
}

TEST(OutputFileReplace, EveryDestinationIsReplacedWhenTheRunSucceeds) {
  const bool root = ::geteuid() == 0;
  for (const Conversion& c : short_conversions()) {
    const Bytes expected = expected_output(c);
    ASSERT_GT(expected.size(), 16u);
    for (Dest d : kDests) {
      SCOPED_TRACE(std::string(c.name) + ", " + dest_name(d));
      testsupport::TempDir dir;
      const Arranged a = arrange(dir, d, c);
      const Bytes source = testsupport::read_file(a.source);
      // Modes that no default gives, and (as root) an owner that is not the runner.
      const std::string replaced = d == Dest::kSymlink ? a.source : a.dest;
      if (d != Dest::kNew) {
        ASSERT_EQ(::chmod(replaced.c_str(), 0604), 0);
        if (root) {
          ASSERT_EQ(::lchown(replaced.c_str(), 1234, 5678), 0);
        }
      }
      RunOptions options = plain_options();
      options.in_child = [] { ::umask(027); };
      const RunResult r =
          testsupport::run_program(VOXMILL_BIN, {a.source, a.dst_arg, c.conv_type}, options);
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(testsupport::read_file(a.dest), expected);
      EXPECT_EQ(mode_of(replaced), d == Dest::kNew ? 0640u : 0604u);
      struct stat st {};
      if (root && d != Dest::kNew) {
        ASSERT_EQ(::stat(replaced.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
      }
      std::vector<std::string> names = testsupport::list_dir(dir.path());
      switch (d) {
        case Dest::kSameName:
          EXPECT_EQ(names, (std::vector<std::string>{"SAME" + std::string(c.ext), "sub"}));
          break;
        case Dest::kSymlink:
          // The link is still a link to the same name, which now holds the output.
          ASSERT_EQ(::lstat(a.dest.c_str(), &st), 0);
          EXPECT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_EQ(std::filesystem::read_symlink(a.dest).string(), "sub/source");
          EXPECT_EQ(testsupport::list_dir(dir.file("sub")), std::vector<std::string>{"source"});
          break;
        case Dest::kHardLink:
          // The other name keeps the source; the destination is a file of its own.
          EXPECT_EQ(testsupport::read_file(a.source), source);
          ASSERT_EQ(::stat(a.source.c_str(), &st), 0);
          EXPECT_EQ(st.st_nlink, 1u);
          [[fallthrough]];
        default:
          EXPECT_EQ(names, (std::vector<std::string>{"OUT" + std::string(c.ext), "source", "sub"}));
      }
    }
  }
}

// A destination that is no regular file is written as it stands: a device through a link, a
// FIFO that somebody reads. Neither can take the decoder's second writing of the WAV lengths,
// which its header already holds.
TEST(OutputFileReplace, DevicesAndFifosAreWrittenInPlace) {
  for (const Conversion& c : short_conversions()) {
    SCOPED_TRACE(c.name);
    const Bytes expected = expected_output(c);
    const std::string null_name = "NULL" + std::string(c.ext);
    const std::string fifo_name = "FIFO" + std::string(c.ext);
    testsupport::TempDir dir;
    put_source(dir.file("source"), c);
    ASSERT_EQ(::symlink("/dev/null", dir.file(null_name).c_str()), 0);
    RunResult r = testsupport::run_program(
        VOXMILL_BIN, {dir.file("source"), dir.file("null"), c.conv_type}, plain_options());
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    ASSERT_EQ(::mkfifo(dir.file(fifo_name).c_str(), 0600), 0);
    Bytes got;
    std::thread reader([&] {
      const int fd = ::open(dir.file(fifo_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::uint8_t buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
      ::close(fd);
    });
    r = testsupport::run_program(VOXMILL_BIN, {dir.file("source"), dir.file("fifo"), c.conv_type},
                                 plain_options());
    // A reader still waiting for a writer (a run that never opened the FIFO) is let go.
    const int writer = ::open(dir.file(fifo_name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(got, expected);
    ASSERT_EQ(::lstat(dir.file(fifo_name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(testsupport::list_dir(dir.path()),
              (std::vector<std::string>{fifo_name, null_name, "source"}));
  }
}

// A file mounted into a directory of a read-only file system: no file can be made beside it
// (EROFS), so it is written in place, as a device is, through the mount; the file under the mount
// point stays as it was. Mounting needs a mount namespace of the program's own (root).
TEST(OutputFileReplace, AFileMountedIntoAReadOnlyDirectoryIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file needs root";
  const Conversion c = short_conversions()[0];
  const Bytes expected = expected_output(c);
  testsupport::TempDir dir;
  put_source(dir.file("source"), c);
  ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0755), 0);
  const std::string ro = dir.file("ro");
  const std::string dest = dir.file("ro/OUT" + std::string(c.ext));
  const std::string target = dir.file("target");
  const Bytes under = {'u', 'n', 'd', 'e', 'r'};
  testsupport::write_file(dest, under);
  testsupport::write_file(target, Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
  constexpr int kNoMount = 120;
  RunOptions options = plain_options();
  options.in_child = [ro, dest, target] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
        ::mount(target.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoMount);
    }
  };
  const RunResult r = testsupport::run_program(
      VOXMILL_BIN, {dir.file("source"), dir.file("ro/out"), c.conv_type}, options);
  if (r.status == kNoMount) GTEST_SKIP() << "no mount namespace of its own to be had here";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testsupport::read_file(target), expected);
  EXPECT_EQ(testsupport::read_file(dest), under);
  EXPECT_EQ(testsupport::list_dir(ro), std::vector<std::string>{"OUT" + std::string(c.ext)});
}

// Files of the user who runs the program (as root, the test runs it as "nobody"): one that user
// may not write is refused as opening it would refuse it, even in a directory where it could be
// replaced; in a directory where no file can be made, a writable file is written in place and a
// new one cannot be created; and the source itself there is refused, since writing it in place
// would empty it before it is read.
TEST(OutputFileReplace, WhatTheUserMayNotWriteIsNeverReplaced) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  const Conversion c = short_conversions()[0];
  const Bytes expected = expected_output(c);
  // The program and the files, where that user can reach them (the build may lie where it
  // cannot).
  testsupport::ReachableDir dir({user});
  if (!dir.usable()) GTEST_SKIP() << dir.skip_reason();
  const std::string voxmill = dir.copy(VOXMILL_BIN, "bin/voxmill");
  ASSERT_FALSE(voxmill.empty());
  put_source(dir.file("source"), c);
  ASSERT_EQ(::chmod(dir.file("source").c_str(), 0644), 0);
  for (const char* sub : {"open", "closed"}) {
    ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.file(sub).c_str(), user, group), 0);
  }
  // "open": the user's directory, with a read-only file of the user's and someone else's file.
  testsupport::write_file(dir.file("open/MINE.ZVD"), std::string("mine\n"));
  ASSERT_EQ(::chown(dir.file("open/MINE.ZVD").c_str(), user, group), 0);
  ASSERT_EQ(::chmod(dir.file("open/MINE.ZVD").c_str(), 0444), 0);
  if (root) {
    testsupport::write_file(dir.file("open/THEIRS.ZVD"), std::string("theirs\n"));
    ASSERT_EQ(::chmod(dir.file("open/THEIRS.ZVD").c_str(), 0644), 0);
  }
  // "closed": a directory the user may not write to, with a file the user may write.
  testsupport::write_file(dir.file("closed/OUT.ZVD"), std::string("old\n"));
  ASSERT_EQ(::chown(dir.file("closed/OUT.ZVD").c_str(), user, group), 0);
  ASSERT_EQ(::chmod(dir.file("closed/OUT.ZVD").c_str(), 0644), 0);
  put_source(dir.file("closed/SAME.ZVD"), c);
  ASSERT_EQ(::chown(dir.file("closed/SAME.ZVD").c_str(), user, group), 0);
  ASSERT_EQ(::chmod(dir.file("closed/SAME.ZVD").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0555), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("closed/OUT.ZVD").c_str(), &st), 0);
  const ino_t in_place = st.st_ino;

  const struct {
    const char* dst;
    const char* printed;
    bool refused;
    const char* src = "source";
  } cases[] = {{"open/mine", "open/MINE.ZVD", true},
               {"open/theirs", "open/THEIRS.ZVD", root},
               {"closed/out", "closed/OUT.ZVD", false},
               {"closed/new", "closed/NEW.ZVD", true},
               {"closed/same", "closed/SAME.ZVD", true, "closed/SAME.ZVD"}};
  for (const auto& k : cases) {
    if (std::string(k.dst) == "open/theirs" && !root) continue;
    SCOPED_TRACE(k.dst);
    const Snapshot before = snapshot(dir.path());
    RunOptions options = plain_options();
    options.cwd = dir.path();
    options.in_child = [root, user, group] {
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)) {
        ::_exit(125);
      }
    };
    const RunResult r = testsupport::run_program(voxmill, {k.src, k.dst, c.conv_type}, options);
    EXPECT_EQ(r.status, k.refused ? 5 : 0) << r.out;
    if (k.refused) {
      EXPECT_TRUE(ends_with(r.out, std::string("\nCan't open \"") + k.printed + "\".")) << r.out;
      EXPECT_TRUE(snapshot(dir.path()) == before);
    } else {
      EXPECT_EQ(testsupport::read_file(dir.file(k.printed)), expected);
      ASSERT_EQ(::stat(dir.file(k.printed).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, in_place);
    }
  }
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0755), 0);
}

// With standard input, output or error closed the output file is the same: no message lands in
// it.
TEST(OutputFileReplace, ClosedStandardStreamsNeverEnterTheOutput) {
  for (const Conversion& c : short_conversions()) {
    const Bytes expected = expected_output(c);
    for (int fd : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", descriptor " + std::to_string(fd) + " closed");
      testsupport::TempDir dir;
      put_source(dir.file("source"), c);
      RunOptions options = plain_options();
      options.in_child = [fd] { ::close(fd); };
      const RunResult r = testsupport::run_program(
          VOXMILL_BIN, {dir.file("source"), dir.file("out"), c.conv_type}, options);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(testsupport::read_file(dir.file(std::string("OUT") + c.ext)), expected);
      if (fd != 1) {
        EXPECT_NE(r.out.find("\nConverting "), std::string::npos) << r.out;
      }
      EXPECT_EQ(testsupport::list_dir(dir.path()),
                (std::vector<std::string>{"OUT" + std::string(c.ext), "source"}));
    }
  }
}

// The source as the destination by the rewritten name: read whole before it is replaced.
TEST(OutputFileReplace, SourceThatIsAlsoTheDestinationIsReadBeforeItIsReplaced) {
  struct Case {
    const char* conv_type;
    std::vector<std::uint8_t> source;
    const char* name;  // the source's name, which the destination name rewrites to
  };
  const Case cases[] = {
      {"2", testsupport::wav_file(WavLayout{1, 2, 8000, 2, 16}, testsupport::signal_bytes(4000)),
       "SAME.ZVD"},
      {"0", testsupport::zvd_file(2, testsupport::signal_bytes(600)), "SAME.WAV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The same conversion into another file gives the expected result.
    testsupport::write_file(dir.file("copy"), c.source);
    const RunResult apart = testprogram::run({dir.file("copy"), dir.file("apart"), c.conv_type});
    ASSERT_EQ(apart.status, 0) << apart.out;
    const auto expected = testsupport::read_file(dir.file(std::string("APART") + (c.name + 4)));

    testsupport::write_file(dir.file(c.name), c.source);
    const RunResult same = testprogram::run({dir.file(c.name), dir.file("same"), c.conv_type});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(testsupport::read_file(dir.file(c.name)), expected);
  }
}

}  // namespace
