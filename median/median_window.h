// What every median member shares: the window of a radius, the planes as
// pointer and element stride, and the plain sliding two-level histogram.
//
// Everything here has internal linkage, so that files built for different
// instruction sets can include it without sharing any compiled copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/plane.h"
#include <utility>

namespace brisan::median {
namespace {

// 16-bit planes hold 0 to 32768; anything above counts as 32768, so that no
// value indexes outside the histograms.
constexpr unsigned kMax16 = 32768;

// The window of radius r: side d = 2r + 1, d * d values, and the middle rank
// g = (d * d) >> 1. A radius below 0 is served as radius 0. Everything is
// 64-bit: d * d stays below 2^64 for every 32-bit radius.
struct MedianWindow {
  int64_t radius;
  uint64_t side;
  uint64_t values;
  uint64_t rank;
};

inline MedianWindow WindowOfRadius(int64_t r) {
  const uint64_t side = 2 * static_cast<uint64_t>(r) + 1;
  return {r, side, side * side, (side * side) >> 1};
}

inline MedianWindow WindowOf(int32_t radius) { return WindowOfRadius(radius < 0 ? 0 : radius); }

// Calls f(std::integral_constant<int, i>) for i = 0 .. N - 1, unrolled, so
// that every index is a constant: vectors indexed so can live in registers.
template <typename F, int... I>
[[gnu::always_inline]] inline void UnrollIndices(F&& f, std::integer_sequence<int, I...>) {
  (f(std::integral_constant<int, I>{}), ...);
}
template <int N, typename F>
[[gnu::always_inline]] inline void Unroll(F&& f) {
  UnrollIndices(f, std::make_integer_sequence<int, N>{});
}

// Counters of 32 bits hold every count up to radius 32767 (side 65535).
constexpr int64_t kLargestRadius32 = 32767;

using brisan::Plane;
using brisan::PlaneOf;

inline unsigned ValueOf(uint8_t v) { return v; }
inline unsigned ValueOf(uint16_t v) { return v > kMax16 ? kMax16 : v; }

// Fine bins, one per value, and coarse bins, one per group of
// 1 << kGroupShift values, with counters of type Counter.
template <typename Counter, unsigned kFineBins, int kGroupShift>
struct TwoLevelHistogram {
  static constexpr unsigned kCoarseBins = ((kFineBins - 1) >> kGroupShift) + 1;
  Counter fine[kFineBins];
  Counter coarse[kCoarseBins];

  void Clear() {
    for (Counter& c : fine) c = 0;
    for (Counter& c : coarse) c = 0;
  }
  void Add(unsigned v) {
    ++fine[v];
    ++coarse[v >> kGroupShift];
  }
  void Remove(unsigned v) {
    --fine[v];
    --coarse[v >> kGroupShift];
  }
  // The smallest value v for which more than `rank` of the window's values
  // are less than or equal to v. Both searches stop inside the bins,
  // because rank is below the total of the counters.
  unsigned Select(uint64_t rank) const {
    uint64_t h = rank;
    unsigned j = 0;
    while (coarse[j] <= h) {
      h -= coarse[j];
      ++j;
    }
    j <<= kGroupShift;
    while (fine[j] <= h) {
      h -= fine[j];
      ++j;
    }
    return j;
  }
};

// The median of every destination pixel: for each row, a fresh histogram of
// the row's first window, then Select and a slide of one column, in turn.
// The last pixel of a row takes no slide, so no column beyond
// columns - 1 + r is read.
template <typename Histogram, typename Pixel>
void SlidingHistogramMedian(Histogram& histogram, Plane<const Pixel> source, Plane<Pixel> destination, int64_t rows,
                            int64_t columns, const MedianWindow& window) {
  const int64_t r = window.radius;
  for (int64_t y = 0; y < rows; ++y) {
    histogram.Clear();
    for (int64_t wy = y - r; wy <= y + r; ++wy) {
      const Pixel* row = source.Row(wy);
      for (int64_t wx = -r; wx <= r; ++wx) histogram.Add(ValueOf(row[wx]));
    }
    Pixel* out = destination.Row(y);
    for (int64_t x = 0; x + 1 < columns; ++x) {
      out[x] = static_cast<Pixel>(histogram.Select(window.rank));
      for (int64_t wy = y - r; wy <= y + r; ++wy) histogram.Remove(ValueOf(source.Row(wy)[x - r]));
      for (int64_t wy = y - r; wy <= y + r; ++wy) histogram.Add(ValueOf(source.Row(wy)[x + r + 1]));
    }
    out[columns - 1] = static_cast<Pixel>(histogram.Select(window.rank));
  }
}

}  // namespace
}  // namespace brisan::median
