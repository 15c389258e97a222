// Pieces of RangeBlur16 shared by its scalar, SSE2 and AVX2 paths. The
// inline helpers have internal linkage, so that no file's copy (compiled for
// its own instruction set) can stand in for another's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/plane.h"
#include "rangeblur/range_blur16.h"

namespace brisan::range_blur16 {

constexpr int32_t kHistogramRadius = kRangeBlur16HistogramRadius;
constexpr uint32_t kTopValue = 32768;     // samples and results lie in 0 to 32768
constexpr int kLevels = 32769;
// From this many destination samples on, the AVX2 histogram path checks the
// weight table once for entries that are not finite (see FiniteTable).
constexpr int64_t kFiniteCheckSamples = 2048;

// Samples above 32768 would index past the weight table and the histograms:
// every sample is taken as at most 32768 before it is used.
static inline uint32_t ClampedSample(uint16_t sample) { return sample > kTopValue ? kTopValue : sample; }

// Truncation toward zero to a signed 32-bit integer, where a quotient that is
// not a number or lies outside the 32-bit range gives 0 (as the processor's
// truncating conversion does), then clamping into 0 to 32768.
template <typename Real>
static inline uint16_t StoredValue(Real q) {
  if (!(q < Real(2147483648.0))) return 0;  // not a number, infinite or too large
  if (!(q >= Real(1.0))) return 0;          // truncates to 0 or less
  const int32_t truncated = static_cast<int32_t>(q);
  return truncated >= int32_t{kTopValue} ? static_cast<uint16_t>(kTopValue) : static_cast<uint16_t>(truncated);
}

// One call's planes and parameters.
struct Job {
  Plane<const uint16_t> source;
  Plane<uint16_t> destination;
  int32_t rows;
  int32_t columns;
  int32_t radius;
  const float* weights;  // entry 0 of the table
  uint32_t valueMask;    // histogram path only
};

// Table bases of the destination samples x to x + 3 of rows y and y + 1,
// base[4a + b] for sample (y + a, x + b): the weight of a window value v for
// that sample's centre c is base[4a + b][32768 - v], entry c - v.
static inline void TwoByFourBases(const Job& job, int32_t y, int32_t x, const float* base[8]) {
  for (int k = 0; k < 8; ++k) {
    const int32_t c = static_cast<int32_t>(ClampedSample(job.source.Row(y + k / 4)[x + k % 4]));
    base[k] = job.weights + c - int32_t{kTopValue};
  }
}

// Scalar definitions: every SIMD path must give the same bits.
void DirectPixelsScalar(const Job& job, int32_t y, int32_t firstColumn, int32_t endColumn);
void DirectScalar(const Job& job);
void HistogramScalar(const Job& job);

void DirectSse2(const Job& job);
void HistogramSse2(const Job& job);
void DirectAvx2(const Job& job);
void HistogramAvx2(const Job& job);

}  // namespace brisan::range_blur16
