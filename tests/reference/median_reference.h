// Plain square-window medians by a sliding two-level histogram, written for
// reading: one scalar loop per step of the algorithm, no tricks. The tests
// take them as the definition of the results, the benchmarks as the plain
// version to compare with.
#pragma once

#include <cstdint>

namespace brisan_reference {

// Strides are in bytes, as the host passes them. `radius` below 0 is taken
// as 0; 16-bit values above 32768 count as 32768.
void Median8Reference(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns,
                      int32_t sourceRowBytes, int32_t destinationRowBytes, int32_t radius);
void Median16Reference(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                       int32_t sourceRowBytes, int32_t destinationRowBytes, int32_t radius);

}  // namespace brisan_reference
