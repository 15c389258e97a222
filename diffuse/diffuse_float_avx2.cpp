// Eight pixels a register. Each of the three rows of the current buffer that
// an output row needs is read one register of eight values at a time; the
// left and right neighbours of the eight pixels are made from that register
// and its two neighbours by shuffles, so each value is loaded once per
// output row. A row's last four-pixel group, if any, is done in the same way
// with half-width registers, and its pair and single pixel as in the scalar
// step.
#include <immintrin.h>

#include "diffuse/diffuse_step.h"

namespace brisan::diffuse {

namespace {

// The three columns of a group's 3 x 3 neighbourhoods in one row, eight
// pixels and four pixels wide.
struct Neighbours8 {
  __m256 left, centre, right;
};
struct Neighbours4 {
  __m128 left, centre, right;
};

// [a4 .. a7, b0 .. b3]: the values on either side of the seam between a and b.
inline __m256 Seam(__m256 a, __m256 b) { return _mm256_permute2f128_ps(a, b, 0x21); }

// Left: columns x - 1 .. x + 6; right: x + 1 .. x + 8.
inline Neighbours8 Shifted(__m256 seamBefore, __m256 value, __m256 seamAfter) {
  const __m256i v = _mm256_castps_si256(value);
  return Neighbours8{
      _mm256_castsi256_ps(_mm256_alignr_epi8(v, _mm256_castps_si256(seamBefore), 12)), value,
      _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(seamAfter), v, 4))};
}

// Half width: [a3, a3, b0, b0].
inline __m128 Seam(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)); }

inline Neighbours4 Shifted(__m128 seamBefore, __m128 value, __m128 seamAfter) {
  return Neighbours4{_mm_shuffle_ps(seamBefore, value, _MM_SHUFFLE(2, 1, 2, 0)), value,
                            _mm_shuffle_ps(value, seamAfter, _MM_SHUFFLE(2, 0, 2, 1))};
}

// The eight operations of a pixel, for eight pixels at once.
inline __m256 NewValues(const Neighbours8& up, const Neighbours8& mid,
                        const Neighbours8& down, __m256 kh, __m256 km, __m256 kv, __m256 f, __m256 lambda,
                        __m256 dt) {
  const __m256 u = mid.centre;
  const __m256 d = _mm256_add_ps(u, u);
  const __m256 h = _mm256_sub_ps(_mm256_add_ps(mid.right, mid.left), d);
  const __m256 m = _mm256_sub_ps(_mm256_sub_ps(_mm256_add_ps(down.right, up.left), down.left), up.right);
  const __m256 v = _mm256_sub_ps(_mm256_add_ps(down.centre, up.centre), d);
  __m256 g = _mm256_sub_ps(_mm256_mul_ps(h, kh), _mm256_mul_ps(_mm256_mul_ps(m, _mm256_set1_ps(0.5f)), km));
  g = _mm256_add_ps(g, _mm256_mul_ps(v, kv));
  g = _mm256_add_ps(g, _mm256_mul_ps(_mm256_sub_ps(f, u), lambda));
  return _mm256_add_ps(_mm256_mul_ps(g, dt), u);
}

// The same for four pixels.
inline __m128 NewValues(const Neighbours4& up, const Neighbours4& mid,
                        const Neighbours4& down, __m128 kh, __m128 km, __m128 kv, __m128 f, __m128 lambda,
                        __m128 dt) {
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

// Groups of eight over the first `groups` columns (a multiple of eight).
inline void Groups8(const StepRow& r, int32_t groups, __m256 lambda, __m256 dt) {
  __m256 upValue = _mm256_loadu_ps(r.up), midValue = _mm256_loadu_ps(r.mid), downValue = _mm256_loadu_ps(r.down);
  // Only the last lane of the value before the row matters: the border pixel.
  __m256 upSeam = Seam(_mm256_set1_ps(r.up[-1]), upValue);
  __m256 midSeam = Seam(_mm256_set1_ps(r.mid[-1]), midValue);
  __m256 downSeam = Seam(_mm256_set1_ps(r.down[-1]), downValue);
  for (int32_t x = 0; x < groups; x += 8) {
    // The next group's values; after the last group only its first value,
    // column `groups`, exists for certain (it may be the right border).
    __m256 upNext, midNext, downNext;
    if (x + 8 < groups) {
      upNext = _mm256_loadu_ps(r.up + x + 8);
      midNext = _mm256_loadu_ps(r.mid + x + 8);
      downNext = _mm256_loadu_ps(r.down + x + 8);
    } else {
      upNext = _mm256_set1_ps(r.up[x + 8]);
      midNext = _mm256_set1_ps(r.mid[x + 8]);
      downNext = _mm256_set1_ps(r.down[x + 8]);
    }
    const __m256 upSeamNext = Seam(upValue, upNext);
    const __m256 midSeamNext = Seam(midValue, midNext);
    const __m256 downSeamNext = Seam(downValue, downNext);
    const __m256 result = NewValues(
        Shifted(upSeam, upValue, upSeamNext), Shifted(midSeam, midValue, midSeamNext),
        Shifted(downSeam, downValue, downSeamNext), _mm256_loadu_ps(r.horizontalCoeff + x),
        _mm256_loadu_ps(r.mixedCoeff + x), _mm256_loadu_ps(r.verticalCoeff + x), _mm256_loadu_ps(r.target + x),
        lambda, dt);
    _mm256_storeu_ps(r.output + x, result);
    upValue = upNext, midValue = midNext, downValue = downNext;
    upSeam = upSeamNext, midSeam = midSeamNext, downSeam = downSeamNext;
  }
}

// One group of four at column x, with x + 4 <= columns.
inline void Group4(const StepRow& r, int32_t x, __m128 lambda, __m128 dt) {
  const __m128 upValue = _mm_loadu_ps(r.up + x), midValue = _mm_loadu_ps(r.mid + x),
               downValue = _mm_loadu_ps(r.down + x);
  const Neighbours4 up = Shifted(Seam(_mm_set1_ps(r.up[x - 1]), upValue), upValue,
                                        Seam(upValue, _mm_set1_ps(r.up[x + 4])));
  const Neighbours4 mid = Shifted(Seam(_mm_set1_ps(r.mid[x - 1]), midValue), midValue,
                                         Seam(midValue, _mm_set1_ps(r.mid[x + 4])));
  const Neighbours4 down = Shifted(Seam(_mm_set1_ps(r.down[x - 1]), downValue), downValue,
                                          Seam(downValue, _mm_set1_ps(r.down[x + 4])));
  _mm_storeu_ps(r.output + x,
                NewValues(up, mid, down, _mm_loadu_ps(r.horizontalCoeff + x), _mm_loadu_ps(r.mixedCoeff + x),
                          _mm_loadu_ps(r.verticalCoeff + x), _mm_loadu_ps(r.target + x), lambda, dt));
}

}  // namespace

void StepAvx2(const StepPlanes& p) {
  if (p.rows <= 0 || p.columns <= 0) return;
  const __m256 lambda8 = _mm256_set1_ps(p.lambda), dt8 = _mm256_set1_ps(p.dt);
  const __m128 lambda4 = _mm_set1_ps(p.lambda), dt4 = _mm_set1_ps(p.dt);
  const int32_t groups8 = p.columns & ~7;
  const int32_t groups4 = p.columns & ~3;
  for (int32_t y = 0; y < p.rows; ++y) {
    const StepRow r = RowOf(p, y);
    if (groups8 > 0) Groups8(r, groups8, lambda8, dt8);
    if (groups4 > groups8) Group4(r, groups8, lambda4, dt4);
    RowEnd(r, groups4, p.columns, p.lambda, p.dt);
  }
  _mm256_zeroupper();
}

}  // namespace brisan::diffuse
