// The fax log that the benchmarks read: as a busy office keeps it for years. Quoted date and
// time, direction, quoted number, status, pages, duration and quoted name; lines end in CR LF.
// About one line in 2000 shows a send or spool in progress; the others are finished jobs, whose
// statuses ("Sent OK", "Received") do not count. A few statuses hold a comma and so split.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// Returns whole lines, at least `bytes` bytes of them; the same text on every call.
inline std::string make_fax_log(std::uint64_t bytes) {
  static const char* const kStatus[] = {"Sent OK",           "Received",  "Sent OK", "Received",
                                        "Busy, retry later", "No answer", "Sent OK", "Received"};
  static const char* const kNames[] = {"ACME Corp", "Miller & Sons, Ltd.", "Dr. Weiss", "City Hall",
                                       "Sales",     "Buchhaltung",         "Front desk"};
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes + 256));
  std::uint64_t s = 0xD1B54A32D192ED03ull;  // xorshift64*, fixed seed
  auto next = [&s]() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<std::uint32_t>((s * 2685821657736338717ull) >> 32);
  };
  char line[256];
  for (std::uint64_t n = 0; text.size() < bytes; ++n) {
    const std::uint32_t r = next();
    const char* status = kStatus[r % 8];
    if (r % 2000 == 7) status = (r >> 16) % 2 ? "Sending page 2" : "Spooled";
    const int len = std::snprintf(
        line, sizeof line,
        "\"%02u/%02u/%04u\",\"%02u:%02u:%02u\",%s,\"+49 %u %07u\",%s,%u,%u:%02u,\"%s\"\r\n",
        1 + (r >> 3) % 12, 1 + (r >> 7) % 28, 1995 + static_cast<unsigned>(n / 400000 % 30),
        (r >> 11) % 24, (r >> 13) % 60, (r >> 17) % 60, (r & 64) ? "Out" : "In",
        100 + (r >> 9) % 900, next() % 10000000, status, 1 + (r >> 21) % 12, (r >> 23) % 10,
        (r >> 25) % 60, kNames[(r >> 27) % 7]);
    text.append(line, static_cast<std::size_t>(len));
  }
  return text;
}

}  // namespace bench
