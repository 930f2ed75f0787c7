// Microbenchmarks of the fax log scanner: a whole reading of a generated log file (MB/s), the
// text reader alone, and the line test alone on lines already in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.hpp"
#include "fax_log_gen.hpp"
#include "faxlog.hpp"
#include "platform_posix.hpp"
#include "textfile.hpp"

namespace {

constexpr std::uint64_t kLogBytes = 20'000'000;

// The log is written once per process into the temporary directory and removed at exit.
struct LogFile {
  std::string path;
  std::uint64_t size = 0;
  LogFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/faxreaper_bench_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      std::perror("mkstemp");
      std::exit(2);
    }
    path = name.data();
    const std::string text = bench::make_fax_log(kLogBytes);
    size = text.size();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) {
        std::perror("write");
        std::exit(2);
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~LogFile() { ::unlink(path.c_str()); }
};

const LogFile& log_file() {
  static LogFile f;
  return f;
}

void BM_ReadFaxLog(benchmark::State& state) {
  const LogFile& log = log_file();
  faxreaper::SystemPlatform sys;
  int count = 0;
  for (auto _ : state) {
    console::Capture capture;
    count = faxreaper::read_fax_log(sys, log.path.c_str());
    benchmark::DoNotOptimize(count);
  }
  state.counters["active"] = count;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size));
}
BENCHMARK(BM_ReadFaxLog)->Unit(benchmark::kMillisecond);

void BM_TextReaderPieces(benchmark::State& state) {
  const LogFile& log = log_file();
  char buf[256];
  for (auto _ : state) {
    const auto source = faxreaper::posix::source_of(::open(log.path.c_str(), O_RDONLY));
    faxreaper::TextReader reader(*source);
    std::size_t len = 0;
    std::size_t pieces = 0;
    while (reader.next_piece(buf, 255, &len)) ++pieces;
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size));
}
BENCHMARK(BM_TextReaderPieces)->Unit(benchmark::kMillisecond);

// check_line splits its line in place, so each pass works on a fresh copy of the lines (the
// copy is part of the time, a memcpy per line).
void BM_CheckLine(benchmark::State& state) {
  const std::string text = bench::make_fax_log(2'000'000);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  char buf[256];
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string& line : lines) {
      std::memcpy(buf, line.c_str(), line.size() + 1);
      hits += faxreaper::check_line(buf);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["active"] = hits;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CheckLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
