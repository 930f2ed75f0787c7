#include "proc_stat.hpp"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

namespace proc_stat {

namespace {

// The start time is the 22nd field of the line, the 20th after the command name.
constexpr std::size_t kFieldsAfterName = 20;

bool is_blank(char c) { return c == ' ' || c == '\n'; }

template <typename T>
bool number(std::string_view field, T* value) {
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *value);
  return ec == std::errc() && end == field.data() + field.size();
}

bool has_ended(char state) { return state == 'Z' || state == 'X'; }

// The first kilobyte of a stat file, which holds every field.
bool read_stat_file(const char* path, std::string* text) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[1024];
  const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  text->assign(buf, got);
  return true;
}

}  // namespace

bool mounted() {
  struct statfs fs {};
  struct stat self {};
  return ::statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC &&
         ::stat("/proc/self/fd", &self) == 0 && S_ISDIR(self.st_mode);
}

bool parse(const std::string& text, ProcStat* st) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  // The fields after the name, cut at blanks: state, ppid, pgrp, session, ..., starttime.
  std::string_view fields[kFieldsAfterName];
  std::size_t count = 0;
  const std::string_view rest = std::string_view(text).substr(close + 1);
  for (std::size_t pos = 0; count < kFieldsAfterName;) {
    while (pos < rest.size() && is_blank(rest[pos])) ++pos;
    if (pos == rest.size()) break;
    std::size_t end = pos;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    fields[count++] = rest.substr(pos, end - pos);
    pos = end;
  }
  if (count < kFieldsAfterName || fields[0].size() != 1) return false;
  ProcStat parsed;
  parsed.comm = text.substr(open + 1, close - open - 1);
  parsed.state = fields[0][0];
  if (!number(fields[1], &parsed.ppid) || !number(fields[3], &parsed.session) ||
      !number(fields[19], &parsed.start_time)) {
    return false;
  }
  *st = std::move(parsed);
  return true;
}

bool read(std::uint32_t pid, ProcStat* st) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::string text;
  return read_stat_file(path, &text) && parse(text, st);
}

std::uint32_t running_thread(std::uint32_t pid, const ProcStat& st) {
  if (!has_ended(st.state)) return pid;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/task", pid);
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  std::uint32_t found = 0;
  while (found == 0) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::uint32_t tid = 0;
    if (!number(std::string_view(entry->d_name), &tid) || tid == pid) continue;
    // A thread's own stat, under its process's directory: the thread is that process's.
    char stat_path[64];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%u/task/%u/stat", pid, tid);
    std::string text;
    ProcStat thread;
    // A thread that has ended meanwhile has no file left.
    if (read_stat_file(stat_path, &text) && parse(text, &thread) && !has_ended(thread.state)) {
      found = tid;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace proc_stat
