// The signatures behind the `filt` slots that the module fills.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

using Median8Fn = void(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns,
                       int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);
using Median16Fn = void(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                        int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);
using RangeBlur16Fn = Median16Fn;
using Convolve16Fn = Median16Fn;
using RangeBlurFloatFn = void(const float* source, float* destination, int32_t rows, int32_t columns,
                              int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);
using DiffuseFloatFn = void(float* const* buffers, const float* target, const float* verticalCoeff,
                            const float* horizontalCoeff, const float* mixedCoeff, int32_t rows, int32_t columns,
                            int32_t rowStride, int32_t iterations, double timeStep, double fidelity, int32_t* state);

// The module's one export.
using PluginMainFn = void(int16_t selector, SuiteList* suites, intptr_t data, int16_t* result);

}  // namespace brisan
