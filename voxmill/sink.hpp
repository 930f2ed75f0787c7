// Where a stage of the pipeline hands its samples or bytes, and the largest piece it hands at
// once. A Sink refers to any callable taking (const std::uint8_t* data, std::size_t count) and
// returning false to stop the stream, without copying or allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace voxmill {

// The most bytes a stage hands its sink at once: the rate converter's pieces and the loader's
// and the decoder's blocks are at most this size, so no stage needs to cut a piece for the
// next one.
inline constexpr std::size_t kPiece = std::size_t{1} << 16;

class Sink {
 public:
  // From any callable but a Sink itself, which the copy constructor copies: the copy refers to
  // the same callable.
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
