// The direct path of RangeBlurFloat for the SIMD code paths, written once
// over a struct of double-vector operations (Ops) that each instruction
// set's file defines. Every value is computed by the same double operations,
// in the same order, as the plain code; a vector only holds Ops::kLanes
// neighbouring destination pixels side by side.
//
// Everything here has internal linkage: each SIMD file compiles its own copy
// with its own instruction set.
#pragma once

#include <cmath>
#include <cstdint>

#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {
namespace {

// Destination pixels x to x + kLanes * kGroups - 1 of row y, each lane with
// its own two sums taken over its window in window order. A weight that is
// not positive (or not a number) must add nothing: its lanes add +0, which
// leaves a sum unchanged because neither sum can ever be -0. When every
// value of the window rows is finite, max(w, 0) does that for both sums (a
// zero weight times a finite value is a zero); otherwise a mask keeps the
// products with infinite and not-a-number values out.
template <typename Ops, int kGroups, bool kAllFinite>
void DirectBlock(const Plan& plan, int64_t y, int64_t x) {
  using Vector = typename Ops::Vector;
  constexpr int kLanes = Ops::kLanes;
  const int64_t r = plan.radius;
  const Vector one = Ops::Set(1.0);
  const Vector zero = Ops::Zero();
  const Vector inverseT = Ops::Set(plan.inverseT);
  const Vector magnitude = Ops::Magnitude();
  const float* centre = plan.source.Row(y) + x;
  Vector c[kGroups], sumW[kGroups], sumV[kGroups];
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) {
    c[g] = Ops::Load(centre + kLanes * g);
    sumW[g] = zero;
    sumV[g] = zero;
  }
  for (int64_t wy = y - r; wy <= y + r; ++wy) {
    const float* row = plan.source.Row(wy) + (x - r);
    for (int64_t dx = 0; dx <= 2 * r; ++dx) {
#pragma GCC unroll 8
      for (int g = 0; g < kGroups; ++g) {
        const Vector v = Ops::Load(row + dx + kLanes * g);
        const Vector distance = Ops::And(Ops::Sub(c[g], v), magnitude);
        const Vector w = Ops::Sub(one, Ops::Mul(distance, inverseT));
        if constexpr (kAllFinite) {
          const Vector counted = Ops::Max(w, zero);
          sumW[g] = Ops::Add(sumW[g], counted);
          sumV[g] = Ops::Add(sumV[g], Ops::Mul(counted, v));
        } else {
          const Vector counts = Ops::Greater(w, zero);
          sumW[g] = Ops::Add(sumW[g], Ops::And(w, counts));
          sumV[g] = Ops::Add(sumV[g], Ops::And(Ops::Mul(w, v), counts));
        }
      }
    }
  }
  float* out = plan.destination.Row(y) + x;
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) Ops::StoreQuotients(out + kLanes * g, sumV[g], sumW[g]);
}

// True when the window rows of destination row y hold no infinity and no
// not-a-number anywhere in the margin's columns.
template <typename Ops>
bool WindowRowsAreFinite(const Plan& plan, int64_t y) {
  const int64_t r = plan.radius, n = plan.columns + 2 * r;
  typename Ops::Flags special = Ops::NoFlags();
  int32_t scalarSpecial = 0;
  for (int64_t wy = y - r; wy <= y + r; ++wy) {
    const float* row = plan.source.Row(wy) - r;
    int64_t i = 0;
    for (; i + Ops::kFlagLanes <= n; i += Ops::kFlagLanes) special = Ops::FlagSpecial(special, row + i);
    for (; i < n; ++i) scalarSpecial |= !std::isfinite(row[i]);
  }
  return Ops::NoneFlagged(special) && !scalarSpecial;
}

template <typename Ops, bool kAllFinite>
void DirectRowBlocks(const Plan& plan, int64_t y) {
  constexpr int kLanes = Ops::kLanes;
  int64_t x = 0;
  for (; x + 4 * kLanes <= plan.columns; x += 4 * kLanes) DirectBlock<Ops, 4, kAllFinite>(plan, y, x);
  for (; x + kLanes <= plan.columns; x += kLanes) DirectBlock<Ops, 1, kAllFinite>(plan, y, x);
  DirectPixelsScalar(plan, y, x, plan.columns);
}

// Destination row y of the direct path.
template <typename Ops>
void DirectRowOf(const Plan& plan, int64_t y) {
  if (WindowRowsAreFinite<Ops>(plan, y)) {
    DirectRowBlocks<Ops, true>(plan, y);
  } else {
    DirectRowBlocks<Ops, false>(plan, y);
  }
}

}  // namespace
}  // namespace brisan::range_blur_float
