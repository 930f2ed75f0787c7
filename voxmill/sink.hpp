// Where a stage of the pipeline hands its samples or bytes: any callable taking
// (const std::uint8_t* data, std::size_t count) and returning false to stop the stream,
// passed by reference without copying or allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace voxmill {

class Sink {
 public:
  // Not for another Sink: copying one copies what it refers to.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, Sink>>>
  Sink(F& f)  // NOLINT: taken implicitly from any such callable
      : ctx_(&f), call_([](void* c, const std::uint8_t* p, std::size_t n) {
          return (*static_cast<F*>(c))(p, n);
        }) {}
  bool operator()(const std::uint8_t* p, std::size_t n) const { return call_(ctx_, p, n); }

 private:
  void* ctx_;
  bool (*call_)(void*, const std::uint8_t*, std::size_t);
};

}  // namespace voxmill
