// Plain, scalar range-weighted blur of a 16-bit plane, written for reading:
// the oracle that tests compare the module with, and the baseline that
// benchmarks measure it against.
#pragma once

#include <cstdint>

namespace brisan_reference {

// Deliberate departures from the histogram path's bookkeeping. Only tests use
// them, to show that their data is sensitive to each rule.
struct RangeBlur16Faults {
  bool compactAtThreshold = false;    // compact when dropCount reaches 2r + 1 instead of exceeding it
  bool dropTestAfterUpdate = false;   // test the leaving value's count after the counts change
  bool neverCompact = false;          // keep zero-count entries for the whole row
  bool compactEveryStep = false;      // drop zero-count entries after every slide
  bool addHalfOnHistogram = false;    // add 0.5 before truncating, as the direct path does
};

struct RangeBlur16Args {
  const uint16_t* source = nullptr;
  uint16_t* destination = nullptr;
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t sourceRowBytes = 0;
  int32_t destinationRowBytes = 0;
  int32_t radius = 0;
  const float* rangeWeights = nullptr;  // entry 0 of the table, indices -32768 to 32768
  bool fullPrecision = false;
};

// Radius 0 copies the rectangle row by row; otherwise the direct path below
// radius 20 and the histogram path from radius 20. Samples above 32768 are
// taken as 32768.
void RangeBlur16(const RangeBlur16Args& args, const RangeBlur16Faults& faults = {});

// The two paths on their own, whatever the radius.
void RangeBlur16Direct(const RangeBlur16Args& args);
void RangeBlur16Histogram(const RangeBlur16Args& args, const RangeBlur16Faults& faults = {});

}  // namespace brisan_reference
