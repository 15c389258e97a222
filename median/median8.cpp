// Median8 and its wide worker Median8Wide.
#include "cpu/code_path.h"
#include "host/host_services.h"
#include "median/median.h"
#include "median/median_paths.h"
#include "median/median_window.h"

namespace brisan {

namespace {

using median::MedianCall;
using median::MedianWindow;
using median::PlaneOf;
using median::TwoLevelHistogram;

// Counter has to hold window.values, since a flat image puts the whole window into one bin. 16
// bits do up to radius 127 (255 * 255 = 65025); radius 128 gives 66049 and would wrap.
template <typename Counter>
void PlainMedian8(const MedianCall<uint8_t>& call, const MedianWindow& window) {
  // Sixteen coarse bins of 16 values each let Select skip to a group before it scans fine bins.
  // The counters start unset, as the sliding loop clears them for each row.
  TwoLevelHistogram<Counter, 256, 4> histogram;
  median::SlidingHistogramMedian(histogram, PlaneOf(call.source, call.sourceRowBytes),
                                 PlaneOf(call.destination, call.destinationRowBytes), call.rows, call.columns, window);
}

// The scalar path has no vector path for any radius.
bool NoVectorMedian8(const MedianCall<uint8_t>&) { return false; }

// The vector path of this processor, when it has one for the radius.
bool VectorMedian8(const MedianCall<uint8_t>& call) {
  using VectorFn = bool (*)(const MedianCall<uint8_t>&);
  // The scalar entry keeps the chosen pointer callable, and its false sends the caller on to the
  // plain histogram.
  return ForActiveCodePath<VectorFn>({NoVectorMedian8, median::Median8Sse2, median::Median8Avx2})(call);
}

}  // namespace

void Median8(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns,
                              int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  const int32_t radius = params->radius;
  host::RoutineStart(source, destination, rows, columns);
  if (radius >= kMedianWideRadius) {
    Median8Wide(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, params);
    return;
  }
  // The sliding loop writes out[columns - 1] unconditionally, so an empty image has to leave here.
  if (rows <= 0 || columns <= 0) return;
  // A negative radius becomes 0 here, which makes the window the pixel itself.
  const MedianWindow window = median::WindowOf(radius);
  const MedianCall<uint8_t> call{source, destination, rows, columns, sourceRowBytes, destinationRowBytes,
                                 window.radius, false};
  if (VectorMedian8(call)) return;
  PlainMedian8<uint16_t>(call, window);
}

void Median8Wide(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                 int32_t destinationRowBytes, const RoutineParams* params) {
  const MedianWindow window = median::WindowOf(params->radius);
  host::RoutineStart(source, destination, rows, columns);
  if (rows <= 0 || columns <= 0) return;
  const MedianCall<uint8_t> call{source, destination, rows, columns, sourceRowBytes, destinationRowBytes,
                                 window.radius, true};
  if (VectorMedian8(call)) return;
  // Side 65535 gives 4294836225 values, which 32 bits still hold; at radius 32768 the count passes
  // 2^32, and VectorMedian declines it too.
  if (window.radius <= median::kLargestRadius32)
    PlainMedian8<uint32_t>(call, window);
  else
    PlainMedian8<uint64_t>(call, window);
}

}  // namespace brisan
