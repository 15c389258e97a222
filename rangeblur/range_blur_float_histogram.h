// The histogram path's row loop for the SIMD code paths, with what it
// shares. Counts are kept as integers: up to a radius of 2047 a window holds
// fewer than 2^24 pixels, so a float count would be exactly the same integer
// and the order of the +1 and -1 steps does not matter. Larger radii take
// the plain code, whose float counts round as the definition says.
//
// Everything here has internal linkage: each SIMD file compiles its own copy
// with its own instruction set.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {
namespace {

// Values that belong to no bin are counted in one further slot, never read
// as a bin.
constexpr int kNoBin = kBins;

// Bins of the entering and leaving values of the next slides, computed for
// up to eight pixels at once (eight up to a radius of 127): 4 KiB each.
constexpr int64_t kSlideEntries = 2048;
constexpr int64_t kSlideBlock = 8;

inline int32_t BinOrNone(float value, double low, double scale) {
  int32_t index;
  if (!Truncate32((static_cast<double>(value) - low) * scale, &index)) return kNoBin;
  return (index >= 0 && index < kBins) ? index : kNoBin;
}

// How many pairs after one whose centre is `base` still have their centres
// in the binade of `base` (towards which the centres run: up for a positive
// base, towards zero for a negative one), as an estimate that errs low;
// `perStep` is about 1 / step.
inline int32_t PairsInBinade(double base, double perStep) {
  uint64_t bits;
  std::memcpy(&bits, &base, sizeof bits);
  const uint64_t edgeBits = bits & 0xFFF0000000000000u;
  double edge;  // the power of two, with base's sign, at the binade's end towards zero
  std::memcpy(&edge, &edgeBits, sizeof edge);
  const double far = base > 0 ? edge + edge : edge;
  const double room = (far - base) * perStep * 0.999999;
  if (!(room >= 2)) return 0;
  if (room >= 1073741824.0) return 1073741824;
  return static_cast<int32_t>(room) - 1;
}

// One destination row of the histogram path. Simd provides
//   CountWindowRow(counts, values, n, low, scale): ++ the bin of n values,
//   SlideBins8(row, x, r, low, scale, entering, leaving): the bins of the
//     values entering and leaving one window row in the slides after pixels
//     x to x + 7,
//   Sweep(counts, setup): V / W of one pixel.
template <class Simd>
void HistogramRowFast(const Plan& plan, int64_t y) {
  const int64_t r = plan.radius;
  if (r > kExactCountRadius) {
    HistogramRowScalar(plan, y);
    return;
  }
  const int64_t side = 2 * r + 1;
  const int64_t columns = plan.columns;
  const double t = plan.t, scale = plan.scale;
  const float* centreRow = SourceRow(plan, y);
  float* out = DestinationRow(plan, y);

  alignas(32) int32_t counts[kCountSlots];
  alignas(32) int16_t entering[kSlideEntries];
  alignas(32) int16_t leaving[kSlideEntries];
  const int64_t blockLimit = std::min(kSlideBlock, kSlideEntries / side);  // at least 1

  SweepSetup sweep{};
  sweep.inverseT = plan.inverseT;
  sweep.binWidth = plan.binWidth;
  sweep.halfBin = plan.binWidth / 2;
  sweep.twoBins = plan.binWidth + plan.binWidth;
  sweep.perTwoBins = 1 / sweep.twoBins;

  double low = 0, high = 0;
  // The slides after pixels blockStart to blockEnd - 1 have their bins in
  // entering and leaving, blockWidth per window row.
  int64_t blockStart = 0, blockEnd = 0, blockWidth = 1;
  // Same decision as the plain code, including the replacement of a span
  // built around a value that is not a number.
  auto leavesSpan = [&](double c) {
    return low > c - t || c + t > high || (std::isnan(low) && !std::isnan(c));
  };

  for (int64_t x = 0; x < columns; ++x) {
    const double c = centreRow[x];
    if (x == 0 || leavesSpan(c)) {
      low = c - t * 4;
      high = t * 4 + c;
      std::fill(counts, counts + kCountSlots, 0);
      for (int64_t wy = y - r; wy <= y + r; ++wy)
        Simd::CountWindowRow(counts, SourceRow(plan, wy) + (x - r), side, low, scale);
      blockEnd = x;  // bins computed for the old span are void
    }

    double sumW = 0, sumV = 0;
    int32_t first, last;
    if (Truncate32(((c - t) - low) * scale, &first) && Truncate32(((c + t) - low) * scale, &last)) {
      sweep.c = c;
      sweep.low = low;
      sweep.first = std::max(first, 0);
      sweep.last = std::min(last, kBins - 1);
      if (sweep.first <= sweep.last) {
        out[x] = static_cast<float>(Simd::Sweep(counts, sweep));
      } else {
        out[x] = static_cast<float>(sumV / sumW);
      }
    } else {
      out[x] = static_cast<float>(sumV / sumW);
    }

    if (x + 1 == columns) break;
    // A slide into a pixel that rebuilds would be thrown away.
    if (leavesSpan(centreRow[x + 1])) continue;
    if (x >= blockEnd) {
      blockWidth = std::min(blockLimit, columns - 1 - x);
      for (int64_t i = 0; i < side; ++i) {
        const float* row = SourceRow(plan, y - r + i);
        if (blockWidth == kSlideBlock) {
          Simd::SlideBins8(row, x, r, low, scale, entering + i * kSlideBlock, leaving + i * kSlideBlock);
        } else {
          for (int64_t k = 0; k < blockWidth; ++k) {
            entering[i * blockWidth + k] = static_cast<int16_t>(BinOrNone(row[x + r + 1 + k], low, scale));
            leaving[i * blockWidth + k] = static_cast<int16_t>(BinOrNone(row[x - r + k], low, scale));
          }
        }
      }
      blockStart = x;
      blockEnd = x + blockWidth;
    }
    const int64_t k = x - blockStart;
#pragma GCC unroll 4
    for (int64_t i = 0; i < side; ++i) {
      ++counts[entering[i * blockWidth + k]];
      --counts[leaving[i * blockWidth + k]];
    }
  }
}

}  // namespace
}  // namespace brisan::range_blur_float
