// The vector paths of the medians, one set per instruction set. Each serves
// the radii it has a faster exact method for and returns false for the
// others, which the caller then computes with the plain sliding histogram.
// Arguments are those of Median8 and Median16, with rows and columns of at
// least 1 and the radius already read (0 or more); `wide` asks for the 32-bit
// counters of the wide workers.
#pragma once

#include <cstdint>

namespace brisan::median {

bool Median8Sse2(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                 int32_t destinationRowBytes, int64_t radius, bool wide);
bool Median8Avx2(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                 int32_t destinationRowBytes, int64_t radius, bool wide);
bool Median16Sse2(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                  int32_t destinationRowBytes, int64_t radius, bool wide);
bool Median16Avx2(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                  int32_t destinationRowBytes, int64_t radius, bool wide);

}  // namespace brisan::median
