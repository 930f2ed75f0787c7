#include "parallel.hpp"

#include <sched.h>

namespace voxmill {

ParallelConfig parallel_config;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned crew_size(std::uint64_t chunks) {
  const unsigned want = parallel_config.threads != 0 ? parallel_config.threads : usable_cpus();
  return chunks < want ? static_cast<unsigned>(chunks) : want;
}

void Crew::end_threads() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Crew::stop_and_wait() noexcept {
  if (threads_.empty()) return;
  stop();
  end_threads();
}

bool Crew::join() {
  end_threads();
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
  return !stopped_;
}

void Crew::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  stopped_ = true;
  changed.notify_all();
}

}  // namespace voxmill
