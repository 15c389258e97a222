// RangeBlur16: every destination sample is the mean of the source samples in
// the (2r + 1) x (2r + 1) window around it, each weighted by the table entry
// for its value's difference from the centre's. Radius 0 hands the copy to
// the host; radii below 20 visit every window sample in double precision;
// from radius 20 a per-row sliding histogram evaluates each sample from the
// distinct values in its window, in single precision.
//
// This file holds the dispatch and the scalar paths, which are the readable
// definition of the arithmetic; the SSE2 and AVX2 files give the same bits.
#include "rangeblur/range_blur16.h"

#include <cstring>

#include "cpu/code_path.h"
#include "host/host_services.h"
#include "rangeblur/range_blur16_internal.h"

namespace brisan {

namespace range_blur16 {

void DirectPixelsScalar(const Job& job, int32_t y, int32_t firstColumn, int32_t endColumn) {
  const int32_t r = job.radius;
  const uint16_t* centreRow = job.source.Row(y);
  uint16_t* out = job.destination.Row(y);
  for (int32_t x = firstColumn; x < endColumn; ++x) {
    const int32_t c = static_cast<int32_t>(ClampedSample(centreRow[x]));
    double sum = 0.0;
    double total = 0.0;
    // The window in raster order: the order of the sums decides the last bits.
    for (int32_t dy = -r; dy <= r; ++dy) {
      const uint16_t* row = job.source.Row(y + dy);
      for (int32_t dx = -r; dx <= r; ++dx) {
        const int32_t v = static_cast<int32_t>(ClampedSample(row[x + dx]));
        const double w = static_cast<double>(job.weights[c - v]);
        total = total + w;
        sum = sum + static_cast<double>(v) * w;
      }
    }
    out[x] = StoredValue(sum / total + 0.5);
  }
}

void DirectScalar(const Job& job) {
  for (int32_t y = 0; y < job.rows; ++y) DirectPixelsScalar(job, y, 0, job.columns);
}

// The histogram path exactly as defined: a count per value, the list of
// values held in the order they were added, a flag per listed value, and the
// count of leaving samples whose value had a count of 1, which decides when
// zero-count entries are dropped from the list.
__attribute__((noinline)) void HistogramScalar(const Job& job) {
  alignas(64) uint32_t valueCounts[kLevels];
  alignas(64) uint32_t activeValues[kLevels];
  alignas(64) uint8_t presentFlags[kLevels];

  const int32_t r = job.radius;
  const int32_t side = 2 * r + 1;
  const uint32_t mask = job.valueMask;
  for (int32_t y = 0; y < job.rows; ++y) {
    if (job.columns <= 0) continue;
    std::memset(valueCounts, 0, sizeof valueCounts);
    std::memset(presentFlags, 0, sizeof presentFlags);
    uint32_t activeLength = 0;
    int32_t dropCount = 0;

    for (int32_t dy = -r; dy <= r; ++dy) {
      const uint16_t* row = job.source.Row(y + dy);
      for (int32_t dx = -r; dx <= r; ++dx) {
        const uint32_t v = ClampedSample(row[dx]) & mask;
        if (presentFlags[v] == 0) {
          activeValues[activeLength++] = v;
          presentFlags[v] = 1;
        }
        ++valueCounts[v];
      }
    }

    const uint16_t* centreRow = job.source.Row(y);
    uint16_t* out = job.destination.Row(y);
    for (int32_t x = 0;; ++x) {
      const int32_t c = static_cast<int32_t>(ClampedSample(centreRow[x]) & mask);
      float sum = 0.0f;
      float total = 0.0f;
      for (uint32_t i = 0; i < activeLength; ++i) {
        const uint32_t v = activeValues[i];
        const uint32_t n = valueCounts[v];
        if (n == 0) continue;
        const float w = job.weights[c - static_cast<int32_t>(v)];
        total = total + static_cast<float>(n) * w;
        // n * v is exact in 64 bits and rounded once, to single precision.
        sum = sum + static_cast<float>(static_cast<int64_t>(n) * static_cast<int64_t>(v)) * w;
      }
      out[x] = StoredValue(sum / total);
      if (x == job.columns - 1) break;

      // Slide one column to the right.
      for (int32_t dy = -r; dy <= r; ++dy) {
        const uint16_t* row = job.source.Row(y + dy);
        const uint32_t e = ClampedSample(row[x + r + 1]) & mask;
        const uint32_t l = ClampedSample(row[x - r]) & mask;
        if (presentFlags[e] == 0) {
          activeValues[activeLength++] = e;
          presentFlags[e] = 1;
        }
        if (valueCounts[l] == 1) ++dropCount;  // before either count changes
        ++valueCounts[e];
        --valueCounts[l];
      }
      if (dropCount > side) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < activeLength; ++i) {
          const uint32_t v = activeValues[i];
          if (valueCounts[v] != 0) {
            activeValues[kept++] = v;
          } else {
            presentFlags[v] = 0;
          }
        }
        activeLength = kept;
        dropCount = 0;
      }
    }
  }
}

}  // namespace range_blur16

void RangeBlur16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                 int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  using namespace range_blur16;
  const int32_t radius = params->radius;
  if (radius == 0) {
    // The host's rectangle copy, in pieces when the counts do not fit its
    // 16-bit fields.
    host::CopyRectangleWhole(source, destination, rows, columns, 2, sourceRowBytes, destinationRowBytes);
    return;
  }
  if (rows <= 0) return;

  Job job{};
  job.source = PlaneOf(source, sourceRowBytes);
  job.destination = PlaneOf(destination, destinationRowBytes);
  job.rows = rows;
  job.columns = columns;
  job.radius = radius;
  job.weights = params->rangeWeights;

  if (radius < kHistogramRadius) {
    if (radius < 0) {
      // An empty window: 0 / 0 in every sample, which stores 0.
      for (int32_t y = 0; y < rows; ++y) {
        uint16_t* out = job.destination.Row(y);
        for (int32_t x = 0; x < columns; ++x) out[x] = 0;
      }
      return;
    }
    ForActiveCodePath<void (*)(const Job&)>({DirectScalar, DirectSse2, DirectAvx2})(job);
    return;
  }

  job.valueMask = params->fullPrecision != 0 ? 0xFFFFu : 0xFFF0u;
  ForActiveCodePath<void (*)(const Job&)>({HistogramScalar, HistogramSse2, HistogramAvx2})(job);
}

}  // namespace brisan
