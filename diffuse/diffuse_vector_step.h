// The step with vectors of pixels, written once over a small struct of
// vector operations (Ops) per instruction set. Each of the three rows of the
// current buffer that an output row needs is read one vector at a time; the
// left and right neighbours of a vector's pixels are made from it and its
// two neighbouring vectors by shuffles, so each value is loaded once per
// output row. A row's pair and single pixel at the end are done as in the
// scalar step.
//
// Ops provides:
//   Vector, kLanes         the vector type and its pixels
//   Load, Store, Broadcast unaligned loads and stores, one value in every lane
//   Seam(a, b)             the values on either side of the seam between a
//                          and b, as Shifted takes them
//   Shifted(before, value, after)
//                          the left neighbours (columns x - 1 ..) and right
//                          neighbours (x + 1 ..) of the pixels in value, from
//                          the seams before and after it
//   Tail                   (vectors of more than four pixels) the four-pixel
//                          operations for a row's last group of four
//
// Included by the SSE2 and AVX2 files; internal linkage, so that no copy
// compiled with AVX2 can serve another path.
#pragma once

#include <cstdint>

#include "diffuse/diffuse_step.h"

namespace brisan::diffuse {
namespace {

// The three columns of a group's 3 x 3 neighbourhoods in one row.
template <typename Ops>
struct Neighbours {
  typename Ops::Vector left, centre, right;
};

// The eight operations of a pixel, for a vector of pixels at once.
template <typename Ops, typename Vector = typename Ops::Vector>
inline Vector NewValues(const Neighbours<Ops>& up, const Neighbours<Ops>& mid, const Neighbours<Ops>& down, Vector kh,
                        Vector km, Vector kv, Vector f, Vector lambda, Vector dt) {
  return NewValue(mid.centre, mid.left, mid.right, up.centre, down.centre, up.left, up.right, down.left, down.right, kh,
                  km, kv, f, lambda, dt);
}

// Groups of Ops::kLanes pixels over the first `groups` columns (a positive
// multiple of kLanes).
template <typename Ops, typename Vector = typename Ops::Vector>
inline void Groups(const StepRow& r, int32_t groups, Vector lambda, Vector dt) {
  constexpr int32_t kLanes = Ops::kLanes;
  Vector upValue = Ops::Load(r.up), midValue = Ops::Load(r.mid), downValue = Ops::Load(r.down);
  // Only the last lane of the value before the row matters: the border pixel.
  Vector upSeam = Ops::Seam(Ops::Broadcast(r.up[-1]), upValue);
  Vector midSeam = Ops::Seam(Ops::Broadcast(r.mid[-1]), midValue);
  Vector downSeam = Ops::Seam(Ops::Broadcast(r.down[-1]), downValue);
  for (int32_t x = 0; x < groups; x += kLanes) {
    // The next group's values; after the last group only its first value,
    // column `groups`, exists for certain (it may be the right border).
    Vector upNext, midNext, downNext;
    if (x + kLanes < groups) {
      upNext = Ops::Load(r.up + x + kLanes);
      midNext = Ops::Load(r.mid + x + kLanes);
      downNext = Ops::Load(r.down + x + kLanes);
    } else {
      upNext = Ops::Broadcast(r.up[x + kLanes]);
      midNext = Ops::Broadcast(r.mid[x + kLanes]);
      downNext = Ops::Broadcast(r.down[x + kLanes]);
    }
    const Vector upSeamNext = Ops::Seam(upValue, upNext);
    const Vector midSeamNext = Ops::Seam(midValue, midNext);
    const Vector downSeamNext = Ops::Seam(downValue, downNext);
    const Vector result = NewValues<Ops>(
        Ops::Shifted(upSeam, upValue, upSeamNext), Ops::Shifted(midSeam, midValue, midSeamNext),
        Ops::Shifted(downSeam, downValue, downSeamNext), Ops::Load(r.horizontalCoeff + x),
        Ops::Load(r.mixedCoeff + x), Ops::Load(r.verticalCoeff + x), Ops::Load(r.target + x), lambda, dt);
    Ops::Store(r.output + x, result);
    upValue = upNext, midValue = midNext, downValue = downNext;
    upSeam = upSeamNext, midSeam = midSeamNext, downSeam = downSeamNext;
  }
}

// One group of Ops::kLanes pixels at column x, with x + kLanes <= columns:
// the values on either side of it are loaded one by one.
template <typename Ops, typename Vector = typename Ops::Vector>
inline void OneGroup(const StepRow& r, int32_t x, Vector lambda, Vector dt) {
  constexpr int32_t kLanes = Ops::kLanes;
  const Vector upValue = Ops::Load(r.up + x), midValue = Ops::Load(r.mid + x), downValue = Ops::Load(r.down + x);
  const auto around = [&](const float* row, Vector value) {
    return Ops::Shifted(Ops::Seam(Ops::Broadcast(row[x - 1]), value), value,
                        Ops::Seam(value, Ops::Broadcast(row[x + kLanes])));
  };
  Ops::Store(r.output + x, NewValues<Ops>(around(r.up, upValue), around(r.mid, midValue), around(r.down, downValue),
                                     Ops::Load(r.horizontalCoeff + x), Ops::Load(r.mixedCoeff + x),
                                     Ops::Load(r.verticalCoeff + x), Ops::Load(r.target + x), lambda, dt));
}

// The whole step: each row in groups of kLanes, then (for vectors of eight)
// one group of four, then a pair and a single pixel as the scalar step has
// them. Always inlined, so that each path's step is one frame.
template <typename Ops>
[[gnu::always_inline]] inline void VectorStep(const StepPlanes& p) {
  if (p.rows <= 0 || p.columns <= 0) return;
  const auto lambda = Ops::Broadcast(p.lambda), dt = Ops::Broadcast(p.dt);
  const int32_t groups = p.columns & ~(Ops::kLanes - 1);
  const int32_t groups4 = p.columns & ~3;
  for (int32_t y = 0; y < p.rows; ++y) {
    const StepRow r = RowOf(p, y);
    if (groups > 0) Groups<Ops>(r, groups, lambda, dt);
    if constexpr (Ops::kLanes > 4) {
      using Tail = typename Ops::Tail;
      if (groups4 > groups) OneGroup<Tail>(r, groups, Tail::Broadcast(p.lambda), Tail::Broadcast(p.dt));
    }
    RowEnd(r, groups4, p.columns, p.lambda, p.dt);
  }
}

}  // namespace
}  // namespace brisan::diffuse
