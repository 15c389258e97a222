// Range-weighted blur of a 32-bit floating-point plane.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

void RangeBlurFloat(const float* source, float* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                    int32_t destinationRowBytes, const RoutineParams* params);

}  // namespace brisan
