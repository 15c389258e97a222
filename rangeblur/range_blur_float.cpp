// Edge-preserving blur of a float plane: each destination pixel is the mean
// of its (2r + 1)^2 window weighted by 1 - |c - v| / T, counting only
// positive weights. Radii up to 14 evaluate every window pixel; from 15 a
// sliding histogram of 2048 bins over the values c0 - 4T to c0 + 4T stands in
// for the window. All value arithmetic is double, in the order written here:
// the plain code in this file is the definition of every result bit, and the
// SIMD paths beside it compute the same operations for several pixels or bins
// at once.
//
// Inputs the blur does not serve, a threshold of 0 or below (the threshold is
// an integer, so T is always a number) and a negative radius, make every
// pixel of the rectangle not a number, as 0/0, without reading the source or
// touching a bin; the per-row calls are made as usual. In the histogram path
// a span built around a centre that is not a number is replaced at the next
// centre that is one, so such a pixel loses only its own result.
#include "rangeblur/range_blur_float.h"

#include <cmath>
#include <limits>

#include "cpu/code_path.h"
#include "host/host_services.h"
#include "rangeblur/range_blur_float_paths.h"

namespace brisan {

namespace range_blur_float {

void DirectPixelsScalar(const Plan& plan, int64_t y, int64_t firstX, int64_t lastX) {
  const int64_t r = plan.radius;
  const float* centreRow = plan.source.Row(y);
  float* out = plan.destination.Row(y);
  for (int64_t x = firstX; x < lastX; ++x) {
    const double c = centreRow[x];
    double sumW = 0, sumV = 0;
    for (int64_t wy = y - r; wy <= y + r; ++wy) {
      const float* row = plan.source.Row(wy);
      for (int64_t wx = x - r; wx <= x + r; ++wx) {
        const double v = row[wx];
        const double w = 1.0 - std::fabs(c - v) * plan.inverseT;
        if (w > 0) {  // false for a weight that is not a number
          sumW += w;
          sumV += w * v;
        }
      }
    }
    out[x] = static_cast<float>(sumV / sumW);
  }
}

void DirectRowScalar(const Plan& plan, int64_t y) { DirectPixelsScalar(plan, y, 0, plan.columns); }

namespace {

// The bin of a value for the span starting at `low`, or -1 for none.
int BinOf(double value, double low, double scale) {
  int32_t index;
  if (!Truncate32((value - low) * scale, &index)) return -1;
  return (index >= 0 && index < kBins) ? index : -1;
}

// Counts are floats that change by one through double, as the count's
// definition says; below 2^24 they are exact integers.
void CountUp(float* bins, int bin) {
  if (bin >= 0) bins[bin] = static_cast<float>(static_cast<double>(bins[bin]) + 1.0);
}
void CountDown(float* bins, int bin) {
  if (bin >= 0) bins[bin] = static_cast<float>(static_cast<double>(bins[bin]) - 1.0);
}

}  // namespace

void HistogramRowScalar(const Plan& plan, int64_t y) {
  const int64_t r = plan.radius;
  const double t = plan.t, inverseT = plan.inverseT, scale = plan.scale, binWidth = plan.binWidth;
  const double halfBin = binWidth / 2;
  const double twoBins = binWidth + binWidth;
  const float* centreRow = plan.source.Row(y);
  float* out = plan.destination.Row(y);
  float bins[kBins];
  double low = 0, high = 0;
  for (int64_t x = 0; x < plan.columns; ++x) {
    const double c = centreRow[x];
    // A span built around a value that is not a number would never be left
    // by the two comparisons; it is replaced at the next centre that is one.
    if (x == 0 || low > c - t || c + t > high || (std::isnan(low) && !std::isnan(c))) {
      low = c - t * 4;
      high = t * 4 + c;
      for (float& count : bins) count = 0;
      for (int64_t wy = y - r; wy <= y + r; ++wy) {
        const float* row = plan.source.Row(wy);
        for (int64_t wx = x - r; wx <= x + r; ++wx) CountUp(bins, BinOf(row[wx], low, scale));
      }
    }

    double sumW = 0, sumV = 0;
    int32_t first, last;
    if (Truncate32(((c - t) - low) * scale, &first) && Truncate32(((c + t) - low) * scale, &last)) {
      if (first < 0) first = 0;
      if (last > kBins - 1) last = kBins - 1;
      double g = (static_cast<double>(first) * binWidth + low) + halfBin;
      int32_t i = first;
      for (; i < last; i += 2) {
        const double e0 = (1 - std::fabs(c - g) * inverseT) * static_cast<double>(bins[i]);
        const double e1 = (1 - std::fabs(c - (g + binWidth)) * inverseT) * static_cast<double>(bins[i + 1]);
        const double a = e0 > 0 ? e0 : 0.0;
        const double b = e1 > 0 ? e1 : 0.0;
        sumW += (a + b);
        sumV += (a * g + (g + binWidth) * b);
        g += twoBins;
      }
      if (i == last) {
        const double e = (1 - std::fabs(c - g) * inverseT) * static_cast<double>(bins[i]);
        if (e > 0) {
          sumW += e;
          sumV += e * g;
        }
      }
    }
    out[x] = static_cast<float>(sumV / sumW);

    if (x + 1 < plan.columns) {
      for (int64_t wy = y - r; wy <= y + r; ++wy) {
        const float* row = plan.source.Row(wy);
        CountUp(bins, BinOf(row[x + r + 1], low, scale));
        CountDown(bins, BinOf(row[x - r], low, scale));
      }
    }
  }
}

}  // namespace range_blur_float

using namespace range_blur_float;

void RangeBlurFloat(const float* source, float* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                    int32_t destinationRowBytes, const RoutineParams* params) {
  const int32_t radius = params->radius;
  const double t = (static_cast<double>(params->threshold) * 2.5) / 255;
  if (radius == 0) {
    host::CopyRectangleWhole(source, destination, rows, columns, 4, sourceRowBytes, destinationRowBytes);
    return;
  }

  Plan plan{};
  plan.source = PlaneOf(source, sourceRowBytes);
  plan.destination = PlaneOf(destination, destinationRowBytes);
  plan.columns = columns;
  plan.radius = radius;
  plan.t = t;
  plan.inverseT = 1 / t;
  plan.scale = 2048 / ((t + t) * 4);
  plan.binWidth = 1 / plan.scale;

  // A negative radius has an empty window and a threshold of 0 or below has
  // no usable weight: every pixel is 0/0. Such a call reads no source at all
  // (its margin is not defined), touches no bin and writes only the
  // rectangle, with the per-row calls as usual.
  const bool served = radius > 0 && t > 0;
  const CodePath path = ActiveCodePath();
  using RowFn = void (*)(const Plan&, int64_t);
  const RowFn computeRow = radius < kHistogramRadius
                               ? ForCodePath<RowFn>(path, {DirectRowScalar, DirectRowSse2, DirectRowAvx2})
                               : ForCodePath<RowFn>(path, {HistogramRowScalar, HistogramRowSse2, HistogramRowAvx2});

  // With AVX2, groups of rows of the histogram path go along together; each
  // row's call is still made before any of its pixels is computed.
  const bool rowGroups = served && path == CodePath::kAvx2 && radius >= kHistogramRadius &&
                         radius <= kHistogramRowGroupRadius && columns > 0;
  int64_t y = 0;
  if (rowGroups) {
    for (; y + kHistogramRowGroup <= rows; y += kHistogramRowGroup) {
      for (int k = 0; k < kHistogramRowGroup; ++k) host::RowHook();
      HistogramRowGroupAvx2(plan, y);
    }
  }
  for (; y < rows; ++y) {
    host::RowHook();
    if (columns <= 0) continue;
    if (served) {
      computeRow(plan, y);
    } else {
      float* out = plan.destination.Row(y);
      for (int64_t x = 0; x < columns; ++x) out[x] = std::numeric_limits<float>::quiet_NaN();
    }
  }
}

}  // namespace brisan
