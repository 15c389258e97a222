// A plane of one channel as the routines address it: the pixel that lines up
// with the first destination pixel, and the signed distance from one row to
// the next, in elements.
//
// Files built for different instruction sets include this header, so none
// of its code may ever exist as one shared compiled copy: PlaneOf has
// internal linkage, and Row is always inlined, so no object emits it. Plane
// itself needs external linkage: the call records that hold planes pass
// from the dispatching file to the files of each instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisan {

template <typename Pixel>
struct Plane {
  Pixel* origin;
  ptrdiff_t stride;  // in elements
  [[gnu::always_inline]] Pixel* Row(int64_t y) const { return origin + y * stride; }
};

namespace {

// The host gives a plane's stride in bytes; 16-bit and floating-point planes
// turn it into elements by an arithmetic shift right, by 1 and by 2, so an
// odd byte count loses its low bit.
template <typename Pixel>
Plane<Pixel> PlaneOf(Pixel* origin, int32_t rowBytes) {
  static_assert(sizeof(Pixel) == 1 || sizeof(Pixel) == 2 || sizeof(Pixel) == 4);
  constexpr int kShift = sizeof(Pixel) == 4 ? 2 : sizeof(Pixel) == 2 ? 1 : 0;
  return {origin, static_cast<ptrdiff_t>(rowBytes >> kShift)};
}

}  // namespace
}  // namespace brisan
