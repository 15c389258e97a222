// What the code paths of RangeBlurFloat share: the constants of one call and
// one destination row of each path, in plain, SSE2 and AVX2 form. The inline
// helpers have internal linkage, so that no file's copy (compiled for its
// own instruction set) can stand in for another's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/plane.h"
#include "rangeblur/range_blur_float.h"

namespace brisan::range_blur_float {

constexpr int32_t kHistogramRadius = kRangeBlurFloatHistogramRadius;
constexpr int kBins = 2048;
// Up to this radius a window holds fewer than 2^24 pixels, so no float count
// can round and counts may be kept as integers.
constexpr int64_t kExactCountRadius = 2047;

struct Plan {
  Plane<const float> source;  // origin: pixel (0, 0) of the rectangle
  Plane<float> destination;
  int64_t columns;  // above 0
  int64_t radius;   // above 0
  double t;         // the value distance T, above 0
  double inverseT;  // 1 / T
  double scale;     // S, bins per unit of value (histogram path)
  double binWidth;  // B = 1 / S
};

// Truncates a product toward zero to 32 bits; false when it is not a number
// or the result would not fit.
static inline bool Truncate32(double product, int32_t* result) {
  if (!(product > -2147483649.0 && product < 2147483648.0)) return false;
  *result = static_cast<int32_t>(product);
  return true;
}

// Integer counts of the SIMD histogram paths: the 2048 bins, a slot for
// values in no bin, and room for a sweep's loads past its last bin.
constexpr int kCountSlots = kBins + 16;

// A run of the chain of bin centres of one sweep (see the histogram row
// code): the centres of pairs basePair to runEnd are base + (pair -
// basePair) * step.
struct CentreState {
  double base, step;
  int64_t basePair, runEnd;
};

// Runs of the centres' chains met by earlier sweeps of a row. A chain is
// fixed by its first bin and the span's low end (and the call's bin width),
// so a run found for one sweep holds for every sweep with the same two. One
// cache serves the sweeps of one code path with one bin width.
// Besides the runs before a group, the centres of whole groups of pairs
// found past a run's end are kept, with the run that follows them.
constexpr int kCentreCacheEntries = 16;
constexpr int kCentreGroupEntries = 64;
struct CentreCache {
  struct Entry {
    double low;
    int32_t first;  // -1: empty
    CentreState run;
  } entries[kCentreCacheEntries];
  struct Group {
    double low;
    int32_t first;  // -1: empty
    int32_t pair;   // the group's first pair
    double centres[4];
    CentreState next;
  } groups[kCentreGroupEntries];
};

// What one pixel's sweep needs: the centre value, the span's low end, the
// call's constants and the bins to visit, 0 <= first <= last <= 2047; and
// where to keep runs of the centres' chains from sweep to sweep, if anywhere.
struct SweepSetup {
  double c, low, inverseT, binWidth, halfBin, twoBins;
  int32_t first, last;
  CentreCache* cache = nullptr;
};

// V / W of one sweep over kCountSlots counts (bins past `last` may hold
// anything). Used by the rows below; declared for white-box tests.
double SweepSse2(const int32_t* counts, const SweepSetup& setup);
double SweepAvx2(const int32_t* counts, const SweepSetup& setup);

// Each computes destination row y.
void DirectRowScalar(const Plan& plan, int64_t y);
// Direct-path pixels firstX to lastX - 1 of row y.
void DirectPixelsScalar(const Plan& plan, int64_t y, int64_t firstX, int64_t lastX);
void DirectRowSse2(const Plan& plan, int64_t y);
void DirectRowAvx2(const Plan& plan, int64_t y);

void HistogramRowScalar(const Plan& plan, int64_t y);
void HistogramRowSse2(const Plan& plan, int64_t y);
void HistogramRowAvx2(const Plan& plan, int64_t y);

// Destination rows y to y + kHistogramRowGroup - 1 of the histogram path
// together, for radii up to kHistogramRowGroupRadius.
constexpr int kHistogramRowGroup = 4;
constexpr int64_t kHistogramRowGroupRadius = 127;
void HistogramRowGroupAvx2(const Plan& plan, int64_t y);

}  // namespace brisan::range_blur_float
