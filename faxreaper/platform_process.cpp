// Running the listing command without a shell, opening the listing, and the kill.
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
#include <string>
#include <vector>

#include "faxreaper/platform.hpp"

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
// executable comes first, so that the PSTAT installed beside faxreaper is the one run, then
// the directories of PATH. Empty PATH entries are passed over: the current directory is
// searched only where PATH names it (as "."), since the listing is made in whatever directory
// the watchdog happens to run in.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  std::vector<std::string> dirs;
  const std::string own = own_directory();
  if (!own.empty()) dirs.push_back(own);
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

// Opens `path` never through a symbolic link standing under its name (O_NOFOLLOW), never
// hanging on a FIFO (O_NONBLOCK, cleared again), and only as a regular file; else -1.
int open_regular(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Opens FILE as the redirection would: created or emptied, owner-only.
int open_output(const std::string& name) {
  return open_regular(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

}  // namespace

int SystemPlatform::open_listing(const char* path) { return open_regular(path, O_RDONLY, 0); }

void SystemPlatform::run_command(const char* cmdline) {
  const Command cmd = split_command(cmdline);
  if (!cmd.valid) return;

  // As with a shell, the redirection is set up before the program is looked for, so a program
  // that cannot be found still leaves the empty file; a file that cannot be opened runs nothing.
  int out = -1;
  if (!cmd.output.empty()) {
    out = open_output(cmd.output);
    if (out < 0) return;
  }
  const std::string program = find_program(cmd.words[0]);
  if (program.empty()) {
    if (out >= 0) ::close(out);
    return;
  }

  std::vector<char*> argv;
  for (const std::string& w : cmd.words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out >= 0) ::close(out);
  if (rc != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool SystemPlatform::process_owner(std::uint32_t pid, std::uint32_t* uid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/status", static_cast<unsigned>(pid));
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

std::uint32_t SystemPlatform::user_id() { return static_cast<std::uint32_t>(::getuid()); }

namespace {

// A process that has ended but has not been reaped: "Z" in /proc/PID/stat.
bool is_zombie(std::uint32_t pid) {
  char stat_path[32];
  std::snprintf(stat_path, sizeof stat_path, "/proc/%u/stat", static_cast<unsigned>(pid));
  FILE* f = std::fopen(stat_path, "re");
  if (f == nullptr) return false;
  char buf[512];
  const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The command name in parentheses may hold anything, ")" included: the state follows the
  // last ")".
  const std::string text(buf, got);
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Sends `sig` through the process's descriptor, so it can only reach the process that was
// opened, never a later one that has been given the same id. 0, or the errno of the failure.
int send_signal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

// True once the process has ended (its descriptor becomes readable), within `ms`.
bool ended_within(int pidfd, std::uint32_t ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up, so the wait is never cut short by a fraction of a millisecond.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    pollfd pfd{pidfd, POLLIN, 0};
    const int got = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
    if (got == 0 && left <= 0) return false;
  }
}

}  // namespace

std::uint32_t SystemPlatform::DosKillProcess(std::uint32_t, std::uint32_t pid) {
  // kill() reads 0 and negative values as process groups, and -1 as every process there is:
  // such ids name no single process here.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ERROR_INVALID_PROCID;

  // A process that has ended but has not been reaped still takes signals without effect.
  if (is_zombie(pid)) return ERROR_ZOMBIE_PROCESS;

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return errno == ESRCH ? ERROR_INVALID_PROCID : ERROR_ACCESS_DENIED;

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
