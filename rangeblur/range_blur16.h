// Range-weighted blur of a 16-bit plane.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

// Which method serves which radius r:
//   r < 0                       an empty window: every sample 0
//   0 <= r < 20                 direct: every window sample weighed
//   20 <= r (histogram radius)  sliding histogram of the window's values,
//                               in blocks of columns up to r = 361 on the
//                               vector paths, row by row above
constexpr int32_t kRangeBlur16HistogramRadius = 20;

void RangeBlur16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                 int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);

}  // namespace brisan
