#include "soxr_rate.hpp"

#include <dlfcn.h>
#include <soxr.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace voxmill {

namespace {

// The functions of libsoxr used here, looked up in the library once it is loaded; soxr.h
// gives their types.
struct Soxr {
  decltype(&soxr_io_spec) io_spec = nullptr;
  decltype(&soxr_quality_spec) quality_spec = nullptr;
  decltype(&soxr_runtime_spec) runtime_spec = nullptr;
  decltype(&soxr_create) create = nullptr;
  decltype(&soxr_process) process = nullptr;
  decltype(&soxr_delete) destroy = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(library, name));
  return f != nullptr;
}

Soxr load() {
  Soxr s;
  void* library = ::dlopen(kSoxrLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return s;
  if (!find(library, "soxr_io_spec", s.io_spec) ||
      !find(library, "soxr_quality_spec", s.quality_spec) ||
      !find(library, "soxr_runtime_spec", s.runtime_spec) ||
      !find(library, "soxr_create", s.create) || !find(library, "soxr_process", s.process) ||
      !find(library, "soxr_delete", s.destroy)) {
    ::dlclose(library);
    return Soxr{};
  }
  // The library stays loaded until the program ends.
  return s;
}

const Soxr& soxr() {
  static const Soxr s = load();
  return s;
}

// Maps `size` bytes that are never touched; null when they cannot be had. Writable, so that
// they count where libsoxr's own allocations would.
void* take_headroom(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::size_t SoxrRate::headroom(double in_rate, double out_rate) {
  // Measured at the most in one call (creation included) with pieces of kIn and kOut: under
  // 1.2 MiB from any rate to 9600 Hz and from 9600 Hz down to 1 Hz, 1.7 MiB up to 100 MHz;
  // further up about 130 bytes for each unit of the factor (56 MiB from 9600 Hz to
  // 4294967295 Hz), the last stage's output of one block.
  constexpr double kBase = 4 << 20;
  constexpr double kPerFactor = 384;
  const double factor = std::max(1.0, std::ceil(out_rate / in_rate));
  return static_cast<std::size_t>(kBase + kPerFactor * std::min(factor, 1e6));
}

template <typename Call>
void SoxrRate::in_headroom(Call&& call) {
  if (headroom_ == nullptr) throw std::bad_alloc();
  ::munmap(headroom_, headroom_size_);
  headroom_ = nullptr;
  call();
  headroom_ = take_headroom(headroom_size_);
  if (headroom_ == nullptr) throw std::bad_alloc();
}

bool soxr_loaded() { return soxr().destroy != nullptr; }

SoxrRate::SoxrRate(double in_rate, double out_rate, std::uint64_t count)
    : soxr_(nullptr),
      headroom_size_(headroom(in_rate, out_rate)),
      headroom_(take_headroom(headroom_size_)),
      left_(count) {
  const Soxr& lib = soxr();
  if (!soxr_loaded() || headroom_ == nullptr) throw std::bad_alloc();
  const soxr_io_spec_t io = lib.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = lib.quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  // One thread: the encoder's own threads use the CPUs.
  const soxr_runtime_spec_t runtime = lib.runtime_spec(1);
  soxr_error_t error = nullptr;
  try {
    in_headroom([&] { soxr_ = lib.create(in_rate, out_rate, 1, &error, &io, &quality, &runtime); });
  } catch (const std::bad_alloc&) {
    release();
    throw;
  }
  if (error != nullptr || soxr_ == nullptr) {
    release();
    throw std::bad_alloc();
  }
}

SoxrRate::~SoxrRate() { release(); }

void SoxrRate::release() {
  if (soxr_ != nullptr) soxr().destroy(static_cast<soxr_t>(soxr_));
  soxr_ = nullptr;
  if (headroom_ != nullptr) ::munmap(headroom_, headroom_size_);
  headroom_ = nullptr;
}

std::size_t SoxrRate::pull(const float*& in, std::size_t& n, bool end, const float*& out,
                           std::size_t most) {
  out = buf_;
  // At least one: a call with no room would take the input and drop what it makes.
  most = std::clamp<std::size_t>(most, 1, kOut);
  if (n > 0 || !end) return step(in, n, false, most);
  if (!drained_) {
    const std::size_t k = step(in, n, true, most);
    if (k > 0) return k;
    drained_ = true;
  }
  // What libsoxr did not make is silence.
  const std::size_t k = left_ < most ? narrow_cast<std::size_t>(left_) : most;
  std::fill(buf_, buf_ + k, 0.0f);
  left_ -= k;
  return k;
}

std::size_t SoxrRate::step(const float*& in, std::size_t& n, bool end, std::size_t most) {
  std::size_t used = 0;
  std::size_t made = 0;
  const std::size_t room = left_ < most ? narrow_cast<std::size_t>(left_) : most;
  if (room == 0) {
    // Past the count: the input is taken and what it makes dropped.
    in += n;
    n = 0;
    return 0;
  }
  const std::size_t take = end ? 0 : std::min(n, kIn);
  soxr_error_t error = nullptr;
  in_headroom([&] {
    error = soxr().process(static_cast<soxr_t>(soxr_), end ? nullptr : in, take, &used, buf_, room,
                           &made);
  });
  if (error != nullptr) throw std::bad_alloc();
  if (!end) {
    in += used;
    n -= used;
  }
  left_ -= made;
  return made;
}

}  // namespace voxmill
