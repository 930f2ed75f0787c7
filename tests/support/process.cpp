#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/argv.hpp"

namespace testsupport {

std::function<void()> limit_file_size(unsigned long bytes) {
  return [bytes] {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit lim{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  };
}

namespace {

// In the child: the options, then the program, which replaces it; 127 when it cannot.
[[noreturn]] void exec_with(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  for (const auto& name : options.env_unset) ::unsetenv(name.c_str());
  for (const auto& entry : options.env_set) ::putenv(const_cast<char*>(entry.c_str()));
  if (options.in_child) options.in_child();
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  Argv argv(std::move(words));
  ::execv(program.c_str(), argv.argv());
  ::_exit(127);
}

}  // namespace

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  exec_with(program, args, options);
}

std::vector<std::string> as_user(unsigned uid, const std::string& program,
                                 const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                  program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    exec_with(program, args, options);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::thread watcher;
  if (options.while_running) watcher = std::thread(options.while_running, pid);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (watcher.joinable()) watcher.join();
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace testsupport
