// Four pixels a register. Each of the three rows of the current buffer that
// an output row needs is read one register of four values at a time; the
// left and right neighbours of the four pixels are made from that register
// and its two neighbours by shuffles, so each value is loaded once per
// output row. The pair and single pixel at a row's end are done as in the
// scalar step.
#include <emmintrin.h>

#include "diffuse/diffuse_step.h"

namespace brisan::diffuse {

namespace {

// [a3, a3, b0, b0]: the two values on either side of the seam between a and b.
inline __m128 Seam(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)); }

struct Neighbours {
  __m128 left, centre, right;
};

// Left: [x - 1, x, x + 1, x + 2]; right: [x + 1, x + 2, x + 3, x + 4].
inline Neighbours Shifted(__m128 seamBefore, __m128 value, __m128 seamAfter) {
  return Neighbours{_mm_shuffle_ps(seamBefore, value, _MM_SHUFFLE(2, 1, 2, 0)), value,
                    _mm_shuffle_ps(value, seamAfter, _MM_SHUFFLE(2, 0, 2, 1))};
}

// The eight operations of a pixel, for four pixels at once.
inline __m128 NewValues(const Neighbours& up, const Neighbours& mid, const Neighbours& down, __m128 kh, __m128 km,
                        __m128 kv, __m128 f, __m128 lambda, __m128 dt) {
  const __m128 u = mid.centre;
  const __m128 d = _mm_add_ps(u, u);
  const __m128 h = _mm_sub_ps(_mm_add_ps(mid.right, mid.left), d);
  const __m128 m = _mm_sub_ps(_mm_sub_ps(_mm_add_ps(down.right, up.left), down.left), up.right);
  const __m128 v = _mm_sub_ps(_mm_add_ps(down.centre, up.centre), d);
  __m128 g = _mm_sub_ps(_mm_mul_ps(h, kh), _mm_mul_ps(_mm_mul_ps(m, _mm_set1_ps(0.5f)), km));
  g = _mm_add_ps(g, _mm_mul_ps(v, kv));
  g = _mm_add_ps(g, _mm_mul_ps(_mm_sub_ps(f, u), lambda));
  return _mm_add_ps(_mm_mul_ps(g, dt), u);
}

void Row(const StepRow& r, int32_t columns, __m128 lambda, __m128 dt) {
  const int32_t groups = columns & ~3;
  int32_t x = 0;
  if (groups > 0) {
    // Only the last lane of the value before the row matters: the border pixel.
    __m128 upValue = _mm_loadu_ps(r.up), midValue = _mm_loadu_ps(r.mid), downValue = _mm_loadu_ps(r.down);
    __m128 upSeam = Seam(_mm_set1_ps(r.up[-1]), upValue);
    __m128 midSeam = Seam(_mm_set1_ps(r.mid[-1]), midValue);
    __m128 downSeam = Seam(_mm_set1_ps(r.down[-1]), downValue);
    for (; x < groups; x += 4) {
      // The next group's values; after the last group only its first value,
      // column `groups`, exists for certain (it may be the right border).
      __m128 upNext, midNext, downNext;
      if (x + 4 < groups) {
        upNext = _mm_loadu_ps(r.up + x + 4);
        midNext = _mm_loadu_ps(r.mid + x + 4);
        downNext = _mm_loadu_ps(r.down + x + 4);
      } else {
        upNext = _mm_set1_ps(r.up[x + 4]);
        midNext = _mm_set1_ps(r.mid[x + 4]);
        downNext = _mm_set1_ps(r.down[x + 4]);
      }
      const __m128 upSeamNext = Seam(upValue, upNext);
      const __m128 midSeamNext = Seam(midValue, midNext);
      const __m128 downSeamNext = Seam(downValue, downNext);
      const __m128 result = NewValues(
          Shifted(upSeam, upValue, upSeamNext), Shifted(midSeam, midValue, midSeamNext),
          Shifted(downSeam, downValue, downSeamNext), _mm_loadu_ps(r.horizontalCoeff + x),
          _mm_loadu_ps(r.mixedCoeff + x), _mm_loadu_ps(r.verticalCoeff + x), _mm_loadu_ps(r.target + x), lambda, dt);
      _mm_storeu_ps(r.output + x, result);
      upValue = upNext, midValue = midNext, downValue = downNext;
      upSeam = upSeamNext, midSeam = midSeamNext, downSeam = downSeamNext;
    }
  }
  RowEnd(r, x, columns, _mm_cvtss_f32(lambda), _mm_cvtss_f32(dt));
}

}  // namespace

void StepSse2(const StepPlanes& p) {
  if (p.rows <= 0 || p.columns <= 0) return;
  const __m128 lambda = _mm_set1_ps(p.lambda), dt = _mm_set1_ps(p.dt);
  for (int32_t y = 0; y < p.rows; ++y) Row(RowOf(p, y), p.columns, lambda, dt);
}

}  // namespace brisan::diffuse
