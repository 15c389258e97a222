// The vector paths of the medians, one set per instruction set. Each serves
// the radii it has a faster exact method for and returns false for the
// others, which the caller then computes with the plain sliding histogram.
#pragma once

#include <cstdint>

namespace brisan::median {

// One call of Median8 or Median16, with rows and columns of at least 1 and
// the radius already read (0 or more); `wide` asks for the 32-bit counters
// of the wide workers.
template <typename Pixel>
struct MedianCall {
  const Pixel* source;
  Pixel* destination;
  int32_t rows;
  int32_t columns;
  int32_t sourceRowBytes;
  int32_t destinationRowBytes;
  int64_t radius;
  bool wide;
};

bool Median8Sse2(const MedianCall<uint8_t>& call);
bool Median8Avx2(const MedianCall<uint8_t>& call);
bool Median16Sse2(const MedianCall<uint16_t>& call);
bool Median16Avx2(const MedianCall<uint16_t>& call);

}  // namespace brisan::median
