#include "process.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "argv.hpp"

namespace testsupport {

std::function<void()> limit_file_size(unsigned long bytes) {
  return [bytes] {
    // An ignored signal stays ignored across exec, so a test process that ignores SIGXFSZ would
    // otherwise pass that on.
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit lim{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  };
}

namespace {

// The system calls that the filters below look at, as this architecture numbers them and lays
// out their arguments: seccomp sees the raw call, so a 32-bit system's offsets come split in
// two words (the low one first, where the ABI pairs them), and the seek of a 64-bit offset is
// _llseek(fd, high, low, result, whence). A filter written for another architecture would
// match nothing here and let every call through.
struct CallLayout {
  std::uint32_t arch;
  int pwrite_nr;
  unsigned pwrite_offset;  // the argument with the offset's low 32 bits
  int seek_nr;
  unsigned seek_offset;  // likewise
  unsigned seek_whence;
};

#if defined(__x86_64__) && defined(__LP64__)
constexpr CallLayout kLayout{AUDIT_ARCH_X86_64, __NR_pwrite64, 3, __NR_lseek, 1, 2};
#elif defined(__i386__)
constexpr CallLayout kLayout{AUDIT_ARCH_I386, __NR_pwrite64, 3, __NR__llseek, 2, 4};
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr CallLayout kLayout{AUDIT_ARCH_AARCH64, __NR_pwrite64, 3, __NR_lseek, 1, 2};
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(__ARMEL__)
// EABI passes a 64-bit argument in an even pair of registers: pwrite64's offset skips r3.
constexpr CallLayout kLayout{AUDIT_ARCH_ARM, __NR_pwrite64, 4, __NR__llseek, 2, 4};
#elif defined(__s390x__)
constexpr CallLayout kLayout{AUDIT_ARCH_S390X, __NR_pwrite64, 3, __NR_lseek, 1, 2};
#else
#define TESTSUPPORT_NO_CALL_LAYOUT 1
#endif

#ifndef TESTSUPPORT_NO_CALL_LAYOUT
// Where the low 32 bits of argument `n` stand in seccomp_data, whose arguments are 64-bit
// words in the machine's byte order.
constexpr std::uint32_t low_word(unsigned n) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n +
                                    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;

sock_filter load_nr() { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
sock_filter load_arg(unsigned n) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(n)); }
sock_filter ret(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Goes on with the next instruction when the loaded word is `k`, else skips `skip` of them.
sock_filter if_equal(std::uint32_t k, unsigned char skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skip);
}

// The filter's start: a call of another architecture is let through (setpriv, say, on its way
// to a 32-bit program; the program's own calls are this architecture's).
std::vector<sock_filter> filter_start() {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLayout.arch, 1, 0), ret(kAllow)};
}
#endif

// In the child: the filter, which no later exec sheds; status 125 where it cannot be put on.
// The filter is made before the fork, so the child allocates nothing.
void install(std::vector<sock_filter>& filter) {
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (filter.empty() || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    ::_exit(125);
  }
}

}  // namespace

std::string seccomp_unavailable() {
#ifdef TESTSUPPORT_NO_CALL_LAYOUT
  return "the seccomp filters of the tests know no system call layout of this architecture";
#else
  std::vector<sock_filter> filter = filter_start();
  filter.push_back(ret(kAllow));
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    install(filter);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "a seccomp filter is refused here (as qemu-user refuses every one)";
#endif
}

std::function<void()> fail_write_at(std::uint32_t offset) {
  std::vector<sock_filter> filter;
#ifdef TESTSUPPORT_NO_CALL_LAYOUT
  (void)offset;
#else
  constexpr std::uint32_t kFail = SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA);
  filter = filter_start();
  filter.insert(filter.end(), {
                                  // pwrite64(fd, buf, count, offset)
                                  load_nr(),
                                  if_equal(static_cast<std::uint32_t>(kLayout.pwrite_nr), 3),
                                  load_arg(kLayout.pwrite_offset),
                                  if_equal(offset, 1),
                                  ret(kFail),
                                  // a seek to `offset` from the start
                                  load_nr(),
                                  if_equal(static_cast<std::uint32_t>(kLayout.seek_nr), 5),
                                  load_arg(kLayout.seek_whence),
                                  if_equal(SEEK_SET, 3),
                                  load_arg(kLayout.seek_offset),
                                  if_equal(offset, 1),
                                  ret(kFail),
                                  ret(kAllow),
                              });
#endif
  return [filter]() mutable { install(filter); };
}

std::function<void()> refuse_open_with_create() {
  std::vector<sock_filter> filter;
#ifndef TESTSUPPORT_NO_CALL_LAYOUT
  constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  filter = filter_start();
  // Each open call that asks for O_CREAT, where the architecture has it (arm64 and the newer
  // ones have openat alone).
  const auto refuse_created = [&filter](int nr, unsigned flags) {
    filter.insert(filter.end(),
                  {load_nr(), if_equal(static_cast<std::uint32_t>(nr), 3), load_arg(flags),
                   BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1), ret(kRefuse)});
  };
#ifdef __NR_creat
  filter.insert(filter.end(), {load_nr(), if_equal(__NR_creat, 1), ret(kRefuse)});
#endif
#ifdef __NR_open
  refuse_created(__NR_open, 1);
#endif
  refuse_created(__NR_openat, 2);
  filter.push_back(ret(kAllow));
#endif
  return [filter]() mutable { install(filter); };
}

std::function<void()> refuse_threads() {
  std::vector<sock_filter> filter;
#ifndef TESTSUPPORT_NO_CALL_LAYOUT
  constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
  filter = filter_start();
  filter.insert(filter.end(), {load_nr(), if_equal(__NR_clone, 1), ret(kRefuse)});
#ifdef __NR_clone3
  filter.insert(filter.end(), {load_nr(), if_equal(__NR_clone3, 1), ret(kRefuse)});
#endif
  filter.push_back(ret(kAllow));
#endif
  return [filter]() mutable { install(filter); };
}

std::function<void()> fail_system_call(long nr, int err) {
  return [nr, err] {
    const std::uint32_t fail =
        SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA);
    // This architecture's calls, whose numbers nr is; where there is no layout,
    // seccomp_unavailable() says so and no call is matched.
#ifndef TESTSUPPORT_NO_CALL_LAYOUT
    constexpr std::uint32_t own_arch = kLayout.arch;
#else
    constexpr std::uint32_t own_arch = 0;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(125);
    }
  };
}

namespace {

// The program's arguments and environment, made before the fork: the child of a process that
// runs other threads must not allocate, since a lock that another thread held at the fork stays
// held in the child (the sanitizers' allocator then waits for ever).
class ExecImage {
 public:
  ExecImage(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options)
      : argv_(words(program, args)) {
    const auto named = [](const std::string& entry, const std::string& name) {
      return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
             entry[name.size()] == '=';
    };
    for (char** e = environ; *e != nullptr; ++e) env_.emplace_back(*e);
    const auto drop = [&](const std::string& name) {
      std::erase_if(env_, [&](const std::string& entry) { return named(entry, name); });
    };
    for (const auto& name : options.env_unset) drop(name);
    for (const auto& entry : options.env_set) {
      drop(entry.substr(0, entry.find('=')));
      env_.push_back(entry);
    }
    for (std::string& entry : env_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }

  char** argv() { return argv_.argv(); }
  char** envp() { return envp_.data(); }

 private:
  static std::vector<std::string> words(const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  Argv argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
};

// In the child: the options, then the program, which replaces it; 127 when it cannot.
[[noreturn]] void exec_with(const std::string& program, ExecImage& image,
                            const RunOptions& options) {
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  // The program starts with no signal blocked, as from a shell, whatever the test process
  // holds back (an output of its own that was put in place keeps the cleanup signals blocked).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.in_child) options.in_child();
  ::execve(program.c_str(), image.argv(), image.envp());
  ::_exit(127);
}

}  // namespace

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
  ExecImage image(program, args, options);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  exec_with(program, image, options);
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
  ExecImage image(program, args, options);
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    exec_with(program, image, options);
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

bool wait_until_main_thread_ended(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(dir + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') {
      std::size_t threads = 0;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir + "/task", ec)) {
        (void)entry;
        ++threads;
      }
      if (threads >= 2) return true;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;  // ended whole
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace testsupport
