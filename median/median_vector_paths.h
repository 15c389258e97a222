// The choice among the vector methods for one instruction set, given its
// vector operations: copy at radius 0, comparator networks for small
// windows, and (from the radius where they stop paying) the plain path.
#pragma once

#include <cstdint>

#include "median/median_window.h"
#include "median/rank_networks.h"

namespace brisan::median {
namespace {

template <typename Ops>
void CopyClamped(Plane<const typename Ops::Pixel> source, Plane<typename Ops::Pixel> destination, int64_t rows,
                 int64_t columns) {
  for (int64_t y = 0; y < rows; ++y) {
    const typename Ops::Pixel* in = source.Row(y);
    typename Ops::Pixel* out = destination.Row(y);
    for (int64_t x = 0; x < columns; ++x) out[x] = static_cast<typename Ops::Pixel>(ValueOf(in[x]));
  }
}

template <typename Ops>
bool VectorMedian(const typename Ops::Pixel* sourceOrigin, typename Ops::Pixel* destinationOrigin, int32_t rows,
                  int32_t columns, int32_t sourceRowBytes, int32_t destinationRowBytes, int64_t radius) {
  const auto source = PlaneOf(sourceOrigin, sourceRowBytes);
  const auto destination = PlaneOf(destinationOrigin, destinationRowBytes);
  if (radius == 0) {
    CopyClamped<Ops>(source, destination, rows, columns);
    return true;
  }
  // The networks work on whole vectors of destination pixels.
  if (columns < Ops::kLanes) return false;
  switch (radius) {
    case 1: Median3x3Rows<Ops>(source, destination, rows, columns); return true;
    case 2: NetworkMedian<Ops, 5>(source, destination, rows, columns); return true;
    case 3: NetworkMedian<Ops, 7>(source, destination, rows, columns); return true;
    case 4: NetworkMedian<Ops, 9>(source, destination, rows, columns); return true;
    case 5: NetworkMedian<Ops, 11>(source, destination, rows, columns); return true;
    case 6: NetworkMedian<Ops, 13>(source, destination, rows, columns); return true;
    default: return false;
  }
}

}  // namespace
}  // namespace brisan::median
