// The diffusion step's vector operations with SSE2: four pixels a vector.
// The SSE2 step's own, and the AVX2 step's for a row's last group of four.
// Internal linkage: the header is also compiled with AVX2 enabled.
#pragma once

#include <emmintrin.h>

#include "diffuse/diffuse_vector_step.h"

namespace brisan::diffuse {
namespace {

struct Sse2Floats {
  using Vector = __m128;
  static constexpr int32_t kLanes = 4;
  static Vector Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, Vector v) { _mm_storeu_ps(p, v); }
  static Vector Broadcast(float value) { return _mm_set1_ps(value); }
  // [a3, a3, b0, b0].
  static Vector Seam(Vector a, Vector b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)); }
  // Left: [x - 1, x, x + 1, x + 2]; right: [x + 1, x + 2, x + 3, x + 4].
  static Neighbours<Sse2Floats> Shifted(Vector seamBefore, Vector value, Vector seamAfter) {
    return {_mm_shuffle_ps(seamBefore, value, _MM_SHUFFLE(2, 1, 2, 0)), value,
            _mm_shuffle_ps(value, seamAfter, _MM_SHUFFLE(2, 0, 2, 1))};
  }
};

}  // namespace
}  // namespace brisan::diffuse
