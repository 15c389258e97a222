// Median16 with 128-bit SSE2 vectors: 8 pixels per vector.
#include <emmintrin.h>

#include "median/column_counts_sse2.h"
#include "median/histogram_search_sse2.h"
#include "median/median_paths.h"
#include "median/median_vector_paths.h"

namespace brisan::median {

namespace {

// SSE2 compares 16-bit lanes as signed numbers only. Flipping the top bit
// maps unsigned order onto signed order, so the networks work on flipped
// values and flip them back on the way out.
struct Sse2Words {
  using Pixel = uint16_t;
  using Vector = __m128i;
  static constexpr int kLanes = 8;
  static Vector Flip() { return _mm_set1_epi16(int16_t(0x8000)); }
  static Vector Load(const Pixel* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(Pixel* p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static Vector LoadPixels(const Pixel* p) { return _mm_xor_si128(Load(p), Flip()); }
  // Values above 32768 count as 32768 (flipped: 0); clamping commutes with
  // taking a median, so it is done once, on the result.
  static void StorePixels(Pixel* p, Vector v) {
    Store(p, _mm_xor_si128(_mm_min_epi16(v, _mm_setzero_si128()), Flip()));
  }
  static Vector Min(Vector a, Vector b) { return _mm_min_epi16(a, b); }
  static Vector Max(Vector a, Vector b) { return _mm_max_epi16(a, b); }
};

}  // namespace

bool Median16Sse2(const MedianCall<uint16_t>& call) {
  return VectorMedian<Sse2Words, Sse2Search, Sse2ColumnCounts>(call);
}

}  // namespace brisan::median
