#include "wine.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "process.hpp"
#include "tempdir.hpp"

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;

constexpr const char kNotepad[] = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe";
// A fresh prefix is set up on the first start; on a busy machine that can take a while.
constexpr auto kStartTimeout = std::chrono::seconds(240);

std::string wineserver() {
  const fs::path loader = wine_loader();
  for (const char* name : {"wineserver64", "wineserver"}) {
    const fs::path p = loader.parent_path() / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "wineserver";
}

// The environment of every Wine program of the test: the prefix, no debug output, and no
// offer to download Mono or Gecko into a fresh prefix.
std::vector<std::string> wine_env(const std::string& prefix) {
  return {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

std::string xdotool_out(const std::vector<std::string>& args) {
  const RunResult r = run_program("/usr/bin/xdotool", args);
  return r.status == 0 ? r.out : std::string();
}

}  // namespace

std::string wine_loader() {
  for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

WineProgram::WineProgram(std::string exe, std::string prefix)
    : exe_(std::move(exe)), prefix_(std::move(prefix)) {}

WineProgram::~WineProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The prefix's server and the services it started (explorer.exe and the like) end with it.
  RunOptions options;
  options.env_set = wine_env(prefix_);
  run_program(wineserver(), {"-k"}, options);
  run_program(wineserver(), {"-w"}, options);
}

namespace {

// The last `n` bytes of the file at `path` (all of a shorter one; nothing when it cannot be read).
std::string tail_of(const std::string& path, std::size_t n) {
  const std::vector<std::uint8_t> all = read_file(path);
  const std::size_t from = all.size() > n ? all.size() - n : 0;
  return std::string(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

}  // namespace

bool WineProgram::start(std::string* error) {
  // Wine has been seen to end at its first start in a fresh prefix now and then while the
  // machine is loaded with other Wine prefixes being set up; a second start then succeeds.
  bool ended = false;
  if (start_once(error, &ended)) return true;
  return ended && start_once(error, &ended);
}

bool WineProgram::start_once(std::string* error, bool* ended) {
  *ended = false;
  const std::string loader = wine_loader();
  if (loader.empty()) {
    *error = "Wine is not installed (the package wine64)";
    return false;
  }
  std::error_code ec;
  fs::create_directories(fs::path(exe_).parent_path(), ec);
  fs::copy_file(kNotepad, exe_, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "cannot copy " + std::string(kNotepad) + " to " + exe_ + ": " + ec.message();
    return false;
  }

  // Wine's own messages go to a file beside the prefix, not into the test's output.
  const std::string log = prefix_ + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> env_strings = wine_env(prefix_);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(loader.c_str()), exe_.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, loader.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *error = "cannot start " + loader;
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *ended = true;
      *error = "the program ended at its start (status " + std::to_string(status) +
               "); the end of " + log + ":\n" + tail_of(log, 2000);
      return false;
    }
    const std::string found = xdotool_out(
        {"search", "--onlyvisible", "--pid", std::to_string(pid_), "--name", "Untitled - Notepad"});
    if (!found.empty()) {
      window_ = found.substr(0, found.find('\n'));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  *error = "no window of the program within the time allowed";
  return false;
}

bool WineProgram::type(const std::string& text) {
  return run_program("/usr/bin/xdotool", {"windowfocus", "--sync", window_}).status == 0 &&
         run_program("/usr/bin/xdotool", {"type", "--delay", "50", text}).status == 0;
}

bool WineProgram::ended_within(int timeout_ms, int* status) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (::waitpid(pid_, status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
