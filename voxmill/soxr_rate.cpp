#include "soxr_rate.hpp"

#include <soxr.h>

#include <new>

namespace voxmill {

SoxrRate::SoxrRate(double in_rate, double out_rate, std::uint64_t count)
    : soxr_(nullptr), left_(count) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  // One thread: the encoder's own threads use the CPUs.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(in_rate, out_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr_ == nullptr) {
    soxr_delete(static_cast<soxr_t>(soxr_));
    throw std::bad_alloc();
  }
}

SoxrRate::~SoxrRate() { soxr_delete(static_cast<soxr_t>(soxr_)); }

std::size_t SoxrRate::step(const float*& in, std::size_t& n, bool end) {
  std::size_t used = 0;
  std::size_t made = 0;
  const std::size_t room = left_ < kOut ? left_ : kOut;
  if (room == 0) {
    // Past the count: the input is taken and what it makes dropped.
    in += n;
    n = 0;
    return 0;
  }
  const soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), end ? nullptr : in,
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
