// One explicit diffusion step over the updated area, in three builds of the
// same arithmetic: plain scalar (the readable definition), SSE2 (four pixels
// a register) and AVX2 (eight), the two vector steps one template
// (diffuse_vector_step.h). Every path performs, for every pixel, the same
// eight single-precision operations in the same order, written once below
// (NewValue), so all three give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/plane.h"

namespace brisan::diffuse {

// What one step reads and writes. All planes share one stride, in floats,
// the stride of `current`; each origin addresses pixel (0, 0). `current` is
// read at the updated pixels and at a one-pixel border around them; the
// other four read planes are read only at the updated pixels; only
// `output`'s updated pixels are written.
struct StepPlanes {
  Plane<const float> current;
  float* output;
  const float* target;
  const float* verticalCoeff;
  const float* horizontalCoeff;
  const float* mixedCoeff;
  int32_t rows;
  int32_t columns;
  float dt;
  float lambda;
};

using StepFn = void (*)(const StepPlanes& planes);

void StepScalar(const StepPlanes& planes);
void StepSse2(const StepPlanes& planes);
void StepAvx2(const StepPlanes& planes);

// The planes' rows around output row y.
struct StepRow {
  const float* up;    // current buffer, row y - 1
  const float* mid;   // current buffer, row y
  const float* down;  // current buffer, row y + 1
  const float* target;
  const float* verticalCoeff;
  const float* horizontalCoeff;
  const float* mixedCoeff;
  float* output;
};

static inline StepRow RowOf(const StepPlanes& p, int32_t y) {
  const ptrdiff_t stride = p.current.stride;
  const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * stride;  // row y of every plane
  return StepRow{p.current.origin + offset - stride,
                 p.current.origin + offset,
                 p.current.origin + offset + stride,
                 p.target + offset,
                 p.verticalCoeff + offset,
                 p.horizontalCoeff + offset,
                 p.mixedCoeff + offset,
                 p.output + offset};
}

// The new value of one pixel from its 3 x 3 neighbourhood in the current
// buffer, its three coefficients and its target value: eight operations,
// each rounded to single precision on its own. The one definition for every
// path: GCC's vector types (__m128, __m256) take the same operators as a
// float, lane by lane, so V is float on the scalar path and a vector of
// pixels on the others.
template <typename V>
static inline V NewValue(V u, V uL, V uR, V uU, V uD, V uUL, V uUR, V uDL, V uDR, V kh, V km, V kv, V f, V lambda,
                         V dt) {
  const V d = u + u;
  const V h = (uR + uL) - d;
  const V m = ((uDR + uUL) - uDL) - uUR;
  const V v = (uD + uU) - d;
  V g = (h * kh) - ((m * 0.5f) * km);
  g = g + (v * kv);
  g = g + ((f - u) * lambda);
  return (g * dt) + u;
}

// N adjacent pixels from column x: the N + 2 values of each of the three
// rows are read once and shared by the N pixels.
template <int N>
static inline void ScalarPixels(const StepRow& r, int32_t x, float lambda, float dt) {
  float up[N + 2], mid[N + 2], down[N + 2];
  for (int i = 0; i < N + 2; ++i) {
    up[i] = r.up[x - 1 + i];
    mid[i] = r.mid[x - 1 + i];
    down[i] = r.down[x - 1 + i];
  }
  for (int i = 0; i < N; ++i) {
    const int c = i + 1;
    r.output[x + i] = NewValue(mid[c], mid[c - 1], mid[c + 1], up[c], down[c], up[c - 1], up[c + 1], down[c - 1],
                               down[c + 1], r.horizontalCoeff[x + i], r.mixedCoeff[x + i], r.verticalCoeff[x + i],
                               r.target[x + i], lambda, dt);
  }
}

// The end of a row after its groups of four: a pair when two or three
// pixels remain, then a single pixel when the row's width is odd. `x` is the
// width with its low two bits cleared.
static inline void RowEnd(const StepRow& r, int32_t x, int32_t columns, float lambda, float dt) {
  if (columns - x >= 2) {
    ScalarPixels<2>(r, x, lambda, dt);
    x += 2;
  }
  if (x < columns) ScalarPixels<1>(r, x, lambda, dt);
}

}  // namespace brisan::diffuse
