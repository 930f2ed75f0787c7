#include "soxr_rate.hpp"

#include <dlfcn.h>
#include <soxr.h>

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

}  // namespace

bool soxr_loaded() { return soxr().destroy != nullptr; }

SoxrRate::SoxrRate(double in_rate, double out_rate, std::uint64_t count)
    : soxr_(nullptr), left_(count) {
  const Soxr& lib = soxr();
  if (!soxr_loaded()) throw std::bad_alloc();
  const soxr_io_spec_t io = lib.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = lib.quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  // One thread: the encoder's own threads use the CPUs.
  const soxr_runtime_spec_t runtime = lib.runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_ = lib.create(in_rate, out_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr_ == nullptr) {
    if (soxr_ != nullptr) lib.destroy(static_cast<soxr_t>(soxr_));
    throw std::bad_alloc();
  }
}

SoxrRate::~SoxrRate() { soxr().destroy(static_cast<soxr_t>(soxr_)); }

std::size_t SoxrRate::step(const float*& in, std::size_t& n, bool end) {
  std::size_t used = 0;
  std::size_t made = 0;
  const std::size_t room = left_ < kOut ? narrow_cast<std::size_t>(left_) : kOut;
  if (room == 0) {
    // Past the count: the input is taken and what it makes dropped.
    in += n;
    n = 0;
    return 0;
  }
  const soxr_error_t error = soxr().process(static_cast<soxr_t>(soxr_), end ? nullptr : in,
                                            end ? 0 : n, &used, buf_, room, &made);
  if (error != nullptr) throw std::bad_alloc();
  if (!end) {
    in += used;
    n -= used;
  }
  left_ -= made;
  return made;
}

}  // namespace voxmill
