// Median8 with 128-bit SSE2 vectors: 16 pixels per vector.
#include <emmintrin.h>

#include "median/column_counts_sse2.h"
#include "median/histogram_search_sse2.h"
#include "median/median_paths.h"
#include "median/median_vector_paths.h"

namespace brisan::median {

namespace {

// SSE2 has unsigned minimum and maximum for bytes, unlike for 16-bit lanes, so pixels are compared
// as loaded, without a top-bit flip.
struct Sse2Bytes {
  using Pixel = uint8_t;
  using Vector = __m128i;
  // With 40 columns at radius 1, vectors start at 0, 16 and 24; the last one overlaps, and only
  // pixels 32 to 39 are taken from it.
  static constexpr int kLanes = 16;
  static Vector Load(const Pixel* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(Pixel* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static Vector LoadPixels(const Pixel* p) { return Load(p); }
  static void StorePixels(Pixel* p, Vector v) { Store(p, v); }
  static Vector Min(Vector a, Vector b) { return _mm_min_epu8(a, b); }
  static Vector Max(Vector a, Vector b) { return _mm_max_epu8(a, b); }
};

}  // namespace

bool Median8Sse2(const MedianCall<uint8_t>& call) {
  return VectorMedian<Sse2Bytes, Sse2Search, Sse2ColumnCounts>(call);
}

}  // namespace brisan::median
