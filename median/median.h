// Square-window medians of 8-bit and 16-bit planes.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

// Which method serves which radius r (the choice is made in
// median/median_vector_paths.h for the SSE2 and AVX2 paths; the scalar path
// is the plain sliding histogram at every radius):
//   r = 0           a copy
//   1 <= r <= 6     comparator networks over whole vectors of pixels
//                   (kLargestNetworkRadius)
//   Median8:
//     7 to 127      column histograms in strips (kLargestColumnRadius)
//   Median8Wide:
//     128 to 480    column histograms of sixteen bins, in two passes
//                   (kLargestWideColumnRadius); row blocks above
//   Median16:
//     7 to 20       histograms of ranks, tile by tile (kSmallestRankTileRadius,
//                   kLargestRankTileRadius); row blocks of 16-bit counts above
//   Median16Wide:
//     128 to 511    row blocks of 16-bit counts with carries for the values
//                   counted 65536 times or more (kLargestCarriedWindow);
//                   32-bit counts to 32767 (kLargestRadius32), then
//                   64-bit group counts
// From kMedianWideRadius the counts of one value can pass 16 bits, and the
// wide workers serve.
constexpr int32_t kMedianWideRadius = 128;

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
