// Creating and removing the listing file, running the listing command without a shell, the
// owners of processes, and the kill.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform_posix.hpp"
#include "proc_stat.hpp"

extern char** environ;

namespace faxreaper {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The command line cut into words at blanks and tabs, with one "> FILE" (or ">FILE") taken out.
// Nothing is expanded or interpreted otherwise: "$" and quotes are ordinary characters.
struct Command {
  std::vector<std::string> words;
  std::string output;  // empty: no redirection
  bool valid = true;
};

Command split_command(const char* cmdline) {
  Command cmd;
  std::vector<std::string> tokens;
  for (const char* p = cmdline; *p != '\0';) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    if (*p == '>') {
      ++p;  // the redirection sign is a word of its own even when the file name follows it
    } else {
      while (*p != '\0' && !is_blank(*p) && *p != '>') ++p;
    }
    tokens.emplace_back(start, static_cast<std::size_t>(p - start));
  }
  bool redirected = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != ">") {
      cmd.words.push_back(tokens[i]);
      continue;
    }
    // A second redirection, or one without a file name, makes the line unusable: nothing runs.
    if (redirected || i + 1 >= tokens.size() || tokens[i + 1] == ">") {
      cmd.valid = false;
      return cmd;
    }
    redirected = true;
    cmd.output = tokens[++i];
  }
  if (cmd.words.empty()) cmd.valid = false;
  return cmd;
}

// The installed helper directory relative to the installed faxreaper's, as the build set it.
#ifdef PSTAT_DIR_FROM_BIN
constexpr const char kHelperDirFromOwn[] = PSTAT_DIR_FROM_BIN;
#else
constexpr const char kHelperDirFromOwn[] = "../libexec/faxreaper";
#endif

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string own_directory() {
  char buf[PATH_MAX];
  const ssize_t got = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (got <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(got));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

// A program name with a slash is used as it stands. Otherwise the directory of the running
// executable comes first, so that the PSTAT built beside faxreaper is the one run; then the
// helper directory of an installation, found from that directory (bin/../libexec/faxreaper),
// so that an unpacked or moved installation finds its own; then the directories of PATH.
// Empty PATH entries are passed over: the current directory is searched only where PATH names
// it (as "."), since the listing is made in whatever directory the watchdog happens to run in.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  std::vector<std::string> dirs;
  const std::string own = own_directory();
  if (!own.empty()) {
    dirs.push_back(own);
    dirs.push_back(own + (own.back() == '/' ? "" : "/") + kHelperDirFromOwn);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string list(path);
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

}  // namespace

namespace posix {

int create_listing(const char* path) {
  // A stale entry is removed only when it is this user's own: an earlier run's listing. Anybody
  // else's entry stays, even where this user could remove it (root, the owner of a sticky
  // directory), since it may be that user's file of that name; a directory is never a listing
  // either. Whatever still stands under the name then, the exclusive creation fails, so nobody
  // else's file is ever removed, written or read.
  struct stat st {};
  if (::lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) ::unlink(path);
  return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool run_command(const char* cmdline, int out) {
  const Command cmd = split_command(cmdline);
  if (!cmd.valid) return false;
  // The redirection's file is the one the caller opened; without it there is nowhere to write.
  if (!cmd.output.empty() && out < 0) return false;
  if (cmd.output.empty()) out = -1;

  const std::string program = find_program(cmd.words[0]);
  if (program.empty()) return false;

  std::vector<char*> argv;
  for (const std::string& w : cmd.words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ListingTime next_start_tick() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t tick_ns = 1000000000u / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(now.tv_nsec);
  const std::uint64_t next = ns / tick_ns + 1;
  const std::uint64_t at = next * tick_ns;
  const timespec until{static_cast<time_t>(at / 1000000000u), static_cast<long>(at % 1000000000u)};
  while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return ListingTime{next};
}

bool start_tick(int pidfd, std::uint32_t pid, std::uint64_t* tick) {
  proc_stat::ProcStat st;
  if (!proc_stat::read(pid, &st)) return false;
  // Still running after the read: the id was this process's all along.
  pollfd pfd{pidfd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) != 0) return false;
  *tick = st.start_time;
  return true;
}

void remove_if_held(const char* path, int fd) {
  // The name is removed only while it is still the file this run holds open: whatever someone
  // else has put there since is left alone.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path, &named) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  ::unlink(path);
}

}  // namespace posix

namespace {

// The listing file as this system has it: the descriptor it was created as, its name, and when
// its latest run began.
class PosixListingFile : public ListingFile {
 public:
  PosixListingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixListingFile() override { ::close(fd_); }
  PosixListingFile(const PosixListingFile&) = delete;
  PosixListingFile& operator=(const PosixListingFile&) = delete;

  bool run(const char* cmdline) override {
    // The listing begins on a tick of the clock of start times, so that the start time of a
    // process it names tells whether that process was already there when it began.
    began_ = posix::next_start_tick();
    return posix::run_command(cmdline, fd_) && ::lseek(fd_, 0, SEEK_SET) == 0;
  }
  ListingTime began() const override { return began_; }
  void remove() override { posix::remove_if_held(path_.c_str(), fd_); }
  std::size_t read(char* buf, std::size_t size) override {
    return posix::read_some(fd_, buf, size);
  }

 private:
  std::string path_;
  int fd_;
  ListingTime began_;
};

}  // namespace

std::unique_ptr<ListingFile> SystemPlatform::create_listing(const char* path) {
  const int fd = posix::create_listing(path);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixListingFile>(path, fd);
}

bool SystemPlatform::process_owner(std::uint32_t pid, std::uint32_t* uid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  // "Uid:" is followed by the real, effective, saved and file-system user ids.
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long real = 0;
    if (std::sscanf(line, "Uid: %lu", &real) == 1) {
      *uid = static_cast<std::uint32_t>(real);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

std::uint32_t SystemPlatform::user_id() { return ::getuid(); }

namespace {

// A process that has ended but has not been reaped: every thread of it has ended. One whose main
// thread alone has ended (it shows Z) still runs, and is killed as any other.
bool is_zombie(std::uint32_t pid) {
  proc_stat::ProcStat st;
  return proc_stat::read(pid, &st) && proc_stat::running_thread(pid, st) == 0;
}

// Sends `sig` through the process's descriptor, so it can only reach the process that was
// opened, never a later one that has been given the same id. 0, or the errno of the failure.
int send_signal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

// True once the process has ended (its descriptor becomes readable), within `ms`.
bool ended_within(int pidfd, std::uint32_t ms) {
  return posix::ready_by(pidfd, POLLIN,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace

std::uint32_t SystemPlatform::DosKillProcess(std::uint32_t, std::uint32_t pid, ListingTime listed) {
  // kill() reads 0 and negative values as process groups, and -1 as every process there is:
  // such ids name no single process here.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ERROR_INVALID_PROCID;

  // A process that has ended but has not been reaped still takes signals without effect.
  if (is_zombie(pid)) return ERROR_ZOMBIE_PROCESS;

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return errno == ESRCH ? ERROR_INVALID_PROCID : ERROR_ACCESS_DENIED;

  // The listing named a process by its id only; the descriptor holds whatever process has the
  // id now. The listed one ran before the listing began; one started since then has been given
  // the id after the listed one ended, and is never signalled: the listed program has gone.
  std::uint64_t started = 0;
  if (listed.tick != 0 && (!posix::start_tick(pidfd, pid, &started) || started >= listed.tick)) {
    ::close(pidfd);
    return ERROR_INVALID_PROCID;
  }

  // SIGTERM first, which the program may catch to put its files in order; SIGKILL when it has
  // not ended after the grace period. The kill succeeds only once the process has ended.
  std::uint32_t rc = ERROR_TIMEOUT;
  if (const int err = send_signal(pidfd, SIGTERM); err != 0) {
    rc = err == ESRCH ? ERROR_INVALID_PROCID : ERROR_ACCESS_DENIED;
  } else if (ended_within(pidfd, kKillGraceMs)) {
    rc = NO_ERROR;
  } else if (const int err2 = send_signal(pidfd, SIGKILL); err2 == ESRCH) {
    rc = NO_ERROR;  // it ended between the wait and the signal
  } else if (err2 != 0) {
    rc = ERROR_ACCESS_DENIED;
  } else if (ended_within(pidfd, kKillGraceMs)) {
    rc = NO_ERROR;
  }
  ::close(pidfd);
  return rc;
}

}  // namespace faxreaper
