/*
 * Runs explicit diffusion steps between two float buffers: each step reads one and writes the
 * other, so a pixel's result depends on values of the previous step alone. The state word carries
 * the newest buffer's index from step to step and from call to call. Neighbours are read one
 * sample beyond the rectangle, and that border is not written here.
 */
#include "tests/reference/diffuse_float_reference.h"

#include <cstddef>

namespace brisan_reference {

float DiffusedPixel(float u, float uL, float uR, float uU, float uD, float uUL, float uUR, float uDL, float uDR,
                    float kh, float km, float kv, float f, float lambda, float dt) {
  const float half = 0.5f;
  const float d = u + u;
  const float h = (uR + uL) - d;
  // Four times the mixed derivative: for u = x * y the corners give 1 + 1 + 1 + 1 = 4. Float sums
  // depend on grouping, so the order of operations here is part of the result.
  const float m = ((uDR + uUL) - uDL) - uUR;
  const float v = (uD + uU) - d;
  float g = (h * kh) - ((m * half) * km);
  g = g + (v * kv);
  g = g + ((f - u) * lambda);
  return (g * dt) + u;
}

void DiffuseFloatReference(float* const* buffers, const float* target, const float* verticalCoeff,
                           const float* horizontalCoeff, const float* mixedCoeff, int32_t rows, int32_t columns,
                           int32_t rowStride, int32_t iterations, double timeStep, double fidelity, int32_t* state,
                           void (*stepHook)()) {
  const float dt = static_cast<float>(timeStep);
  const float lambda = static_cast<float>(fidelity);
  if (iterations <= 0) return;
  int32_t s = *state != 0 ? 1 : 0;
  for (int32_t step = 0; step < iterations; ++step) {
    if (stepHook != nullptr) stepHook();
    const int32_t t = 1 - s;
    *state = t;
    const float* in = buffers[s];
    float* out = buffers[t];
    for (int32_t y = 0; y < rows; ++y) {
      for (int32_t x = 0; x < columns; ++x) {
        // Pixel (y + dy, x + dx) of the current buffer.
        auto at = [&](int32_t dy, int32_t dx) {
          return in[static_cast<ptrdiff_t>(y + dy) * rowStride + (x + dx)];
        };
        const ptrdiff_t i = static_cast<ptrdiff_t>(y) * rowStride + x;
        out[i] = DiffusedPixel(at(0, 0), at(0, -1), at(0, 1), at(-1, 0), at(1, 0), at(-1, -1), at(-1, 1), at(1, -1),
                               at(1, 1), horizontalCoeff[i], mixedCoeff[i], verticalCoeff[i], target[i], lambda, dt);
      }
    }
    s = *state != 0 ? 1 : 0;
  }
}

}  // namespace brisan_reference
