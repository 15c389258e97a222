// Explicit steps of a tensor-driven diffusion with a data term.
#pragma once

#include <cstdint>

namespace brisan {

void DiffuseFloat(float* const* buffers, const float* target, const float* verticalCoeff,
                  const float* horizontalCoeff, const float* mixedCoeff, int32_t rows, int32_t columns,
                  int32_t rowStride, int32_t iterations, double timeStep, double fidelity, int32_t* state);

}  // namespace brisan
