// The choice among the vector methods for one instruction set, given its
// vector operations (Ops), histogram searches (Search) and column counts
// (Columns): copy at radius 0, comparator networks for small windows, for
// 8-bit pixels column histograms beyond them (from radius 128 of sixteen
// bins, in passes), for 16-bit
// pixels histograms of ranks tile by tile at mid-sized ones, and row-block
// histograms for the rest.
#pragma once

#include <cstdint>

#include "median/column_histogram_median.h"
#include "median/median_paths.h"
#include "median/median_window.h"
#include "median/rank_networks.h"
#include "median/rank_tile_median.h"
#include "median/row_block_median.h"
#include "median/wide_column_median.h"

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

// The largest radius served by a comparator network: beyond it the row
// blocks (and for 16-bit pixels the ranked tiles) are faster (measured on
// random data of the full range).
template <typename Ops>
constexpr int64_t kLargestNetworkRadius = 6;

// The networks for radii 1 to kLargestNetworkRadius.
template <typename Ops>
void NetworkMedianOfRadius(int64_t radius, Plane<const typename Ops::Pixel> source,
                           Plane<typename Ops::Pixel> destination, int64_t rows, int64_t columns) {
  switch (radius) {
    case 1:
      Median3x3Rows<Ops>(source, destination, rows, columns);
      break;
    case 2:
      NetworkMedian<Ops, 5>(source, destination, rows, columns);
      break;
    case 3:
      NetworkMedian<Ops, 7>(source, destination, rows, columns);
      break;
    case 4:
      NetworkMedian<Ops, 9>(source, destination, rows, columns);
      break;
    case 5:
      NetworkMedian<Ops, 11>(source, destination, rows, columns);
      break;
    default:
      NetworkMedian<Ops, 13>(source, destination, rows, columns);
      break;
  }
}

// Counters of 16 bits up to radius 127; from 128 (wide) of 32 bits, but for
// the row blocks' single values, which stay 16-bit with carries as long as
// a window holds no more than kLargestCarriedWindow values (radius 511).
template <typename Ops, typename Search, typename Columns>
bool VectorMedian(const MedianCall<typename Ops::Pixel>& call) {
  const auto source = PlaneOf(call.source, call.sourceRowBytes);
  const auto destination = PlaneOf(call.destination, call.destinationRowBytes);
  const int64_t rows = call.rows, columns = call.columns, radius = call.radius;
  const MedianWindow window = WindowOfRadius(radius);
  if (radius == 0) {
    CopyClamped<Ops>(source, destination, rows, columns);
    return true;
  }
  if constexpr (sizeof(typename Ops::Pixel) == 2) {
    if (!call.wide && radius >= kSmallestRankTileRadius && radius <= kLargestRankTileRadius &&
        RankTileMedian<Search>(source, destination, rows, columns, window))
      return true;
  }
  // The networks work on whole vectors of destination pixels.
  if (radius <= kLargestNetworkRadius<Ops> && columns >= Ops::kLanes) {
    NetworkMedianOfRadius<Ops>(radius, source, destination, rows, columns);
    return true;
  }
  if constexpr (sizeof(typename Ops::Pixel) == 1) {
    if (!call.wide && radius <= kLargestColumnRadius) {
      ColumnHistogramMedian8<Columns>(source, destination, rows, columns, window);
      return true;
    }
    if (call.wide && WideColumnMedian8<typename Columns::Wide>(source, destination, rows, columns, window))
      return true;
  }
  // Beyond 32767 a window holds more values than 32-bit counters count.
  if (radius > kLargestRadius32) return false;
  const BlockJob<typename Ops::Pixel> job{source, destination, rows, columns, window};
  if constexpr (sizeof(typename Ops::Pixel) == 2) {
    if (call.wide && window.values <= kLargestCarriedWindow) {
      RowBlockMedian<Search, uint32_t, typename Ops::Pixel, true>(job);
      return true;
    }
  }
  if (call.wide)
    RowBlockMedian<Search, uint32_t>(job);
  else
    RowBlockMedian<Search, uint16_t>(job);
  return true;
}

}  // namespace
}  // namespace brisan::median
