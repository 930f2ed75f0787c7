#include "proc_stat.hpp"

#include <cstdio>

namespace proc_stat {

bool parse(const std::string& text, ProcStat* st) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  st->comm = text.substr(open + 1, close - open - 1);
  unsigned long pgrp = 0;
  return std::sscanf(text.c_str() + close + 1, " %c %lu %lu %lu", &st->state, &st->ppid, &pgrp,
                     &st->session) == 4;
}

bool read_text(std::uint32_t pid, std::string* text) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[1024];
  const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  text->assign(buf, got);
  return true;
}

bool read(std::uint32_t pid, ProcStat* st) {
  std::string text;
  return read_text(pid, &text) && parse(text, st);
}

}  // namespace proc_stat
