// Square-window medians of 8-bit and 16-bit planes.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

// The source must be readable for radius pixels beyond the plane on all four sides, because
// windows are not cut at the edges. Row bytes are strides in bytes, also for the 16-bit planes.
// params is read even when rows or columns is 0.
void Median8(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
             int32_t destinationRowBytes, const RoutineParams* params);
void Median8Wide(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns,
                 int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);
void Median16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
              int32_t destinationRowBytes, const RoutineParams* params);
void Median16Wide(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                  int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);

}  // namespace brisan
