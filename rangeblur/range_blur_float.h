// Range-weighted blur of a 32-bit floating-point plane.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

// Which method serves which radius r (a threshold of 0 or below, or r <= 0,
// gives 0/0 everywhere without reading the source):
//   1 <= r < 15                 direct: every window sample weighed
//   15 <= r (histogram radius)  sliding histogram of 2048 value bins; with
//                               AVX2, several rows at a time up to r = 127;
//                               counts kept as integers up to r = 2047
constexpr int32_t kRangeBlurFloatHistogramRadius = 15;

void RangeBlurFloat(const float* source, float* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                    int32_t destinationRowBytes, const RoutineParams* params);

}  // namespace brisan
