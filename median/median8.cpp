// Median8 and its wide worker Median8Wide.
#include "cpu/code_path.h"
#include "host/host_services.h"
#include "median/median.h"
#include "median/median_paths.h"
#include "median/median_window.h"

namespace brisan {

namespace {

using median::MedianWindow;
using median::Plane;
using median::PlaneOf;
using median::TwoLevelHistogram;

template <typename Counter>
void PlainMedian8(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                  int32_t destinationRowBytes, const MedianWindow& window) {
  TwoLevelHistogram<Counter, 256, 4> histogram;
  median::SlidingHistogramMedian(histogram, PlaneOf(source, sourceRowBytes), PlaneOf(destination, destinationRowBytes),
                                 rows, columns, window);
}

// The vector path of this processor, when it has one for the radius.
bool VectorMedian8(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                   int32_t destinationRowBytes, int64_t radius, bool wide) {
  switch (ActiveCodePath()) {
    case CodePath::kAvx2:
      return median::Median8Avx2(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, radius, wide);
    case CodePath::kSse2:
      return median::Median8Sse2(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, radius, wide);
    case CodePath::kScalar:
      break;
  }
  return false;
}

}  // namespace

void Median8(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
             int32_t destinationRowBytes, const RoutineParams* params) {
  const int32_t radius = params->radius;
  host::RoutineStart(source, destination, rows, columns);
  if (radius > 127) {
    Median8Wide(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, params);
    return;
  }
  if (rows <= 0 || columns <= 0) return;
  const MedianWindow window = median::WindowOf(radius);
  if (VectorMedian8(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, window.radius, false))
    return;
  PlainMedian8<uint16_t>(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, window);
}

void Median8Wide(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                 int32_t destinationRowBytes, const RoutineParams* params) {
  const MedianWindow window = median::WindowOf(params->radius);
  host::RoutineStart(source, destination, rows, columns);
  if (rows <= 0 || columns <= 0) return;
  if (VectorMedian8(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, window.radius, true))
    return;
  if (window.radius <= median::kLargestRadius32)
    PlainMedian8<uint32_t>(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, window);
  else
    PlainMedian8<uint64_t>(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, window);
}

}  // namespace brisan
