// Creating the listing file, running the listing command without a shell, and the kill.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int SystemPlatform::create_listing(const char* path) {
  // A stale entry is removed where this user may remove it; a directory is never a listing an
  // earlier run left behind, and stays. Whatever still stands under the name then, the
  // exclusive creation fails, so nobody else's file is ever written or read.
  struct stat st {};
  if (::lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path);
  return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool SystemPlatform::run_command(const char* cmdline, int out) {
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

std::uint32_t SystemPlatform::DosKillProcess(std::uint32_t, std::uint32_t pid) {
  // kill() reads 0 and negative values as process groups, and -1 as every process there is:
  // such ids name no single process here.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ERROR_INVALID_PROCID;

  // A process that has ended but has not been reaped still takes signals without effect.
  char stat_path[32];
  std::snprintf(stat_path, sizeof stat_path, "/proc/%u/stat", static_cast<unsigned>(pid));
  if (FILE* f = std::fopen(stat_path, "re")) {
    char buf[512];
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[got] = '\0';
    // The command name in parentheses may hold anything, ")" included: the state follows the
    // last ")".
    std::string text(buf, got);
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
      return ERROR_ZOMBIE_PROCESS;
    }
  }

  if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) return NO_ERROR;
  if (errno == ESRCH) return ERROR_INVALID_PROCID;
  return ERROR_ACCESS_DENIED;
}

}  // namespace faxreaper
