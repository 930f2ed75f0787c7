#include "pstat.hpp"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ascii.hpp"
#include "console.hpp"
#include "messages.hpp"
#include "proc_stat.hpp"
#include "standard_options.hpp"

namespace pstat {

namespace {

using proc_stat::ProcStat;

// Wine's loaders: a process running one of them is a Windows program.
bool is_wine_loader(const std::string& exe) {
  const std::size_t slash = exe.rfind('/');
  const std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
  return base == "wine" || base == "wine64" || base == "wine-preloader" ||
         base == "wine64-preloader";
}

// The first word of the command line (up to its first zero byte) under `dir`, a process's or a
// thread's directory in /proc, at most PATH_MAX - 1 bytes of it; empty when there is none to
// read.
std::string first_word(const std::string& dir) {
  const std::string path = dir + "/cmdline";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  char buf[PATH_MAX];
  const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[got] = '\0';
  return std::string(buf);
}

// The full path of the executable where the system tells it (not for kernel threads, nor for
// other users' processes without the right to look), else the command name. For a Windows
// program under Wine, whose executable is the loader, it is the program the loader runs: the
// first word of its command line, the Windows program's path as it was started, in upper case.
// Windows takes "faxworks.exe" and "FaxWorks.exe" for one name, and a listing of this system
// gives Windows names in upper case, so the name searched for is found however it was typed.
// Only the letters a to z change: the bytes of other scripts stay as the loader got them.
// `dir` is the directory in /proc of a thread that runs: the executable and the command line of
// a process whose main thread has ended are read through one of its other threads.
std::string image_name(const std::string& dir, const ProcStat& st) {
  const std::string link = dir + "/exe";
  char buf[PATH_MAX];
  const ssize_t got = ::readlink(link.c_str(), buf, sizeof buf);
  std::string name = got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : st.comm;
  if (got > 0 && is_wine_loader(name)) {
    std::string program = first_word(dir);
    if (!program.empty()) name = ascii::to_upper(program);
  }
  // The name is the line's last field and is read up to the first white space: blanks and
  // control characters inside it (a line feed would even start a line of its own) become "?".
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) c = '?';
  }
  if (name.empty()) name.push_back('?');
  return name;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// False when the processes cannot be listed, or the listing cannot be written whole.
bool list_processes() {
  // Without the process file system (an empty directory in its place) the listing would show
  // no process at all, and be taken for a system where none runs.
  if (!proc_stat::mounted()) return false;
  console::print("%s", kListHeader);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const unsigned long pid = std::strtoul(entry->d_name, nullptr, 10);
    ProcStat st;
    // A process may end between the directory read and the look at it: then it is left out.
    if (!proc_stat::read(static_cast<std::uint32_t>(pid), &st)) continue;
    // A process runs while any of its threads does, also when its main thread has ended; one
    // whose threads have all ended (a zombie) is left out.
    const std::uint32_t thread = proc_stat::running_thread(static_cast<std::uint32_t>(pid), st);
    if (thread == 0) continue;
    std::string where = std::string("/proc/") + entry->d_name;
    if (thread != pid) where += "/task/" + std::to_string(thread);
    console::print(kListLine, pid, st.ppid, st.session, image_name(where, st).c_str());
  }
  ::closedir(dir);
  // A listing cut short (a full disk under the file it goes to) must not pass for a whole one.
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "/C") == 0 || std::strcmp(argv[1], "/c") == 0)) {
    return list_processes() ? 0 : 1;
  }
  const standard_options::Option option = standard_options::find(argc, argv);
  if (option == standard_options::Option::kVersion) {
    standard_options::print_version("PSTAT");
    return 0;
  }
  if (option == standard_options::Option::kHelp) {
    console::print("%s", kHelp);
    return 0;
  }
  console::print("%s", kUsage);
  return 1;
}

}  // namespace pstat
