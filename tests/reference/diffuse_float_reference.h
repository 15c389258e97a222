// Plain explicit diffusion steps with a data term on float planes, written
// for reading: one pixel at a time, straight from the definition. The tests
// take it as the definition of the results, the benchmarks as the plain
// version to compare with.
#pragma once

#include <cstdint>

namespace brisan_reference {

// The same arguments as the installed routine. `stepHook`, when given, is
// called at the start of every step, before the state word changes.
// A state word other than 0 names buffer 1.
void DiffuseFloatReference(float* const* buffers, const float* target, const float* verticalCoeff,
                           const float* horizontalCoeff, const float* mixedCoeff, int32_t rows, int32_t columns,
                           int32_t rowStride, int32_t iterations, double timeStep, double fidelity, int32_t* state,
                           void (*stepHook)() = nullptr);

// The new value of one pixel, from its neighbourhood and coefficients.
float DiffusedPixel(float u, float uL, float uR, float uU, float uD, float uUL, float uUR, float uDL, float uDR,
                    float kh, float km, float kv, float f, float lambda, float dt);

}  // namespace brisan_reference
