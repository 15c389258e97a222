#include "diffuse/diffuse_float.h"

#include "cpu/code_path.h"
#include "diffuse/diffuse_step.h"
#include "host/host_services.h"

namespace brisan {

namespace diffuse {

// The readable definition: each row in groups of four pixels, then a pair,
// then a single pixel.
void StepScalar(const StepPlanes& p) {
  if (p.rows <= 0 || p.columns <= 0) return;
  const int32_t groups = p.columns & ~3;
  for (int32_t y = 0; y < p.rows; ++y) {
    const StepRow r = RowOf(p, y);
    int32_t x = 0;
    for (; x < groups; x += 4) ScalarPixels<4>(r, x, p.lambda, p.dt);
    RowEnd(r, x, p.columns, p.lambda, p.dt);
  }
}

}  // namespace diffuse

namespace {

diffuse::StepFn StepForActivePath() {
  return ForActiveCodePath<diffuse::StepFn>({diffuse::StepScalar, diffuse::StepSse2, diffuse::StepAvx2});
}

// The buffer that a state word names. Only 0 and 1 are meaningful; any other
// value is taken as 1, so that the pair is never indexed outside its two
// elements.
int32_t BufferIndex(int32_t stateWord) { return stateWord != 0 ? 1 : 0; }

}  // namespace

void DiffuseFloat(float* const* buffers, const float* target, const float* verticalCoeff,
                  const float* horizontalCoeff, const float* mixedCoeff, int32_t rows, int32_t columns,
                  int32_t rowStride, int32_t iterations, double timeStep, double fidelity, int32_t* state) {
  // The only conversions of the two scalars: everything after is single precision.
  const float dt = static_cast<float>(timeStep);
  const float lambda = static_cast<float>(fidelity);
  if (iterations <= 0) return;
  const diffuse::StepFn step = StepForActivePath();

  int32_t s = BufferIndex(*state);
  for (int32_t i = 0; i < iterations; ++i) {
    host::StepHook();
    const int32_t t = 1 - s;
    *state = t;
    const diffuse::StepPlanes planes{{buffers[s], rowStride}, buffers[t], target, verticalCoeff, horizontalCoeff,
                                     mixedCoeff, rows, columns, dt, lambda};
    step(planes);
    s = BufferIndex(*state);
  }
}

}  // namespace brisan
