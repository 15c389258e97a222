// The diffusion step with AVX2: eight pixels a vector, and a row's last
// group of four with the SSE2 operations.
#include <immintrin.h>

#include "diffuse/diffuse_vector_step.h"
#include "diffuse/sse2_floats.h"

namespace brisan::diffuse {

namespace {

struct Avx2Floats {
  using Vector = __m256;
  using Tail = Sse2Floats;
  static constexpr int32_t kLanes = 8;
  static Vector Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
  static Vector Broadcast(float value) { return _mm256_set1_ps(value); }
  // [a4 .. a7, b0 .. b3].
  static Vector Seam(Vector a, Vector b) { return _mm256_permute2f128_ps(a, b, 0x21); }
  // Left: columns x - 1 .. x + 6; right: x + 1 .. x + 8.
  static Neighbours<Avx2Floats> Shifted(Vector seamBefore, Vector value, Vector seamAfter) {
    const __m256i v = _mm256_castps_si256(value);
    return {_mm256_castsi256_ps(_mm256_alignr_epi8(v, _mm256_castps_si256(seamBefore), 12)), value,
            _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(seamAfter), v, 4))};
  }
};

}  // namespace

void StepAvx2(const StepPlanes& p) {
  VectorStep<Avx2Floats>(p);
  _mm256_zeroupper();
}

}  // namespace brisan::diffuse
