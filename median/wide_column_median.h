// 8-bit medians of wide windows (radius 128 and more) by column histograms
// of sixteen bins, in passes.
//
// A column of such a window holds 2r + 1 > 255 values: histograms of all
// 256 values in 16-bit counters, for the 2r + 1 columns a window spans,
// would not fit the stack. The median m is found in two steps of sixteen
// bins each, and each step is an exact median of the values under a map
// that keeps their order (the median of the mapped values is the map of
// the median):
//  - its group m >> 4 is the median of the values' groups v >> 4;
//  - for the pixels whose median lies in group h, m & 15 is the median of
//    WithinGroup(h, v): 0 for values of lower groups, v & 15 for those of
//    group h, 15 for values of higher groups.
// Each step keeps, for each source column of a strip, the running counts of
// the sixteen bins of its d values under the window's rows (16-bit: at most
// 65535 values); the window's running counts are the sums of its d
// columns' (32-bit), slid one column at a time, and the bin sought is the
// number of bins whose running count is at most the rank.
//
// The plane is cut into strips, and each strip into bands of rows: the
// groups of a band's medians are found first and kept; then each group
// present takes a pass over the band's rows, from the first that has a
// median in it to the last, and writes those medians. Every destination
// pixel is written once, by the pass of its group.
//
// The vector operations come from Wide (one struct per instruction set).
// Everything here has internal linkage (see median_window.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "median/column_histogram_median.h"
#include "median/median_window.h"

namespace brisan::median {
namespace {

// Source columns of a strip, destination columns of a strip at most, and
// the medians' groups kept for a band.
constexpr int64_t kWideColumns = 1024;
constexpr int64_t kWideStripWidth = 256;
constexpr int64_t kWideBandPixels = 56 * 1024;

// The radii served: strips of 64 destination columns at least.
constexpr int64_t kLargestWideColumnRadius = (kWideColumns - 64) / 2;

// The bin of each value in one step.
struct BinsOfValues {
  uint8_t of[256];
};
inline BinsOfValues GroupBins() {
  BinsOfValues bins;
  for (unsigned v = 0; v < 256; ++v) bins.of[v] = static_cast<uint8_t>(v >> 4);
  return bins;
}
inline BinsOfValues WithinGroupBins(unsigned group) {
  BinsOfValues bins;
  for (unsigned v = 0; v < 256; ++v)
    bins.of[v] = static_cast<uint8_t>((v >> 4) < group ? 0 : (v >> 4) > group ? 15 : v & 15);
  return bins;
}

// The running counts of the columns of a strip.
struct WideColumnCounts {
  alignas(32) uint16_t counts[kWideColumns][16];
};

// The columns' counts of the d source rows from y - r, `columns` columns
// from `first` (a pointer to row 0 of the strip's first source column).
template <typename Wide>
void FillWideColumns(WideColumnCounts& set, const BinsOfValues& bins, Plane<const uint8_t> source,
                     const uint8_t* first, int64_t y, int64_t r, int64_t columns) {
  std::memset(set.counts, 0, sizeof set.counts[0] * columns);
  for (int64_t wy = y - r; wy <= y + r; ++wy) {
    const uint8_t* row = first + wy * source.stride;
    for (int64_t c = 0; c < columns; ++c) Wide::AddWords(set.counts[c], kRunningOnes<uint16_t>.from[bins.of[row[c]]]);
  }
}

// The columns' counts moved down one row: `leaving` out, `entering` in.
template <typename Wide>
[[gnu::noinline]] void StepWideColumns(WideColumnCounts& set, const BinsOfValues& bins, const uint8_t* leaving,
                                       const uint8_t* entering, int64_t columns) {
  for (int64_t c = 0; c < columns; ++c)
    Wide::StepWords(set.counts[c], kRunningOnes<uint16_t>.from[bins.of[entering[c]]],
                    kRunningOnes<uint16_t>.from[bins.of[leaving[c]]]);
}

// One row of a strip, `width` pixels: the window's bin of the middle rank
// at each pixel. The groups' pass keeps it in `groups`; the pass of group h
// writes 16 h + bin to `out` where the pixel's group is h.
template <typename Wide, bool kGroups>
[[gnu::noinline]] void WideRowPass(const WideColumnCounts& set, int64_t width, int64_t side, uint32_t rank,
                                   uint8_t* groups, unsigned group, uint8_t* out) {
  typename Wide::Counts counts = Wide::Zero();
  for (int64_t c = 0; c < side; ++c) counts = Wide::Add(counts, set.counts[c]);
  for (int64_t x = 0;; ++x) {
    if constexpr (kGroups) {
      groups[x] = static_cast<uint8_t>(Wide::CountAtMost(counts, rank));
    } else {
      if (groups[x] == group) out[x] = static_cast<uint8_t>(16 * group + Wide::CountAtMost(counts, rank));
    }
    if (x + 1 == width) break;
    counts = Wide::Step(counts, set.counts[x + side], set.counts[x]);
  }
}

// Radii 128 to kLargestWideColumnRadius; false, with nothing written, for
// larger ones.
template <typename Wide>
bool WideColumnMedian8(Plane<const uint8_t> source, Plane<uint8_t> destination, int64_t rows, int64_t columns,
                       const MedianWindow& window) {
  const int64_t r = window.radius;
  if (r > kLargestWideColumnRadius) return false;
  const int64_t side = static_cast<int64_t>(window.side);
  const uint32_t rank = static_cast<uint32_t>(window.rank);
  // Strips of nearly equal width.
  const int64_t widest = kWideColumns - 2 * r < kWideStripWidth ? kWideColumns - 2 * r : kWideStripWidth;
  const int64_t strips = (columns + widest - 1) / widest;
  const int64_t width = (columns + strips - 1) / strips;
  const int64_t bandRows = kWideBandPixels / width;
  const BinsOfValues groupBins = GroupBins();
  WideColumnCounts groupCounts, withinCounts;
  uint8_t groups[kWideBandPixels];
  for (int64_t x0 = 0; x0 < columns; x0 += width) {
    const int64_t stripWidth = columns - x0 < width ? columns - x0 : width;
    const int64_t stripColumns = stripWidth + 2 * r;
    const uint8_t* first = source.origin + (x0 - r);  // row 0 of the strip's first source column
    FillWideColumns<Wide>(groupCounts, groupBins, source, first, 0, r, stripColumns);
    for (int64_t y0 = 0; y0 < rows; y0 += bandRows) {
      const int64_t band = rows - y0 < bandRows ? rows - y0 : bandRows;
      // The groups of the band's medians, and the first and last row that
      // has each.
      int64_t firstRow[16], lastRow[16];
      for (int g = 0; g < 16; ++g) firstRow[g] = lastRow[g] = -1;
      for (int64_t i = 0; i < band; ++i) {
        const int64_t y = y0 + i;
        if (y > 0)
          StepWideColumns<Wide>(groupCounts, groupBins, first + (y - 1 - r) * source.stride,
                                first + (y + r) * source.stride, stripColumns);
        uint8_t* rowGroups = groups + i * stripWidth;
        WideRowPass<Wide, true>(groupCounts, stripWidth, side, rank, rowGroups, 0, nullptr);
        uint32_t present = 0;
        for (int64_t x = 0; x < stripWidth; ++x) present |= 1u << rowGroups[x];
        for (int g = 0; g < 16; ++g) {
          if ((present >> g & 1) == 0) continue;
          if (firstRow[g] < 0) firstRow[g] = i;
          lastRow[g] = i;
        }
      }
      for (unsigned g = 0; g < 16; ++g) {
        if (firstRow[g] < 0) continue;
        const BinsOfValues bins = WithinGroupBins(g);
        FillWideColumns<Wide>(withinCounts, bins, source, first, y0 + firstRow[g], r, stripColumns);
        for (int64_t i = firstRow[g]; i <= lastRow[g]; ++i) {
          const int64_t y = y0 + i;
          if (i > firstRow[g])
            StepWideColumns<Wide>(withinCounts, bins, first + (y - 1 - r) * source.stride,
                                  first + (y + r) * source.stride, stripColumns);
          WideRowPass<Wide, false>(withinCounts, stripWidth, side, rank, groups + i * stripWidth, g,
                                   destination.Row(y) + x0);
        }
      }
    }
  }
  return true;
}

}  // namespace
}  // namespace brisan::median
