// Plain version of the floating-point range-weighted blur: every operation
// written out in the order that fixes the result, no tricks. The oracle for
// the tests and the baseline for the benchmarks.
#pragma once

#include <cstdint>

namespace brisan_reference {

// Computes the destination rectangle the way RangeBlurFloat does, host calls
// aside: radius 0 copies the rectangle; a negative radius or a threshold of 0
// or below fills the rectangle with not-a-number and reads no source.
void RangeBlurFloatReference(const float* source, float* destination, int32_t rows, int32_t columns,
                             int32_t sourceRowBytes, int32_t destinationRowBytes, int32_t radius, int64_t threshold);

// One pixel's sum over the histogram: V / W for centre value c, a span
// starting at `low` and 2048 float counts (0/0 when no bin is visited).
double RangeBlurFloatSweepReference(const float* bins, double c, double low, int64_t threshold);

}  // namespace brisan_reference
