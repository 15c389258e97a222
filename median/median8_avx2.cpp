// Median8 with 256-bit AVX2 vectors: 32 pixels per vector.
#include <immintrin.h>

#include "median/column_counts_avx2.h"
#include "median/histogram_search_avx2.h"
#include "median/median_paths.h"
#include "median/median_vector_paths.h"

namespace brisan::median {

namespace {

// Bytes have unsigned minimum and maximum instructions and all 256 values are valid, so the
// networks work on raw pixels, with neither flip nor clamp.
struct Avx2Bytes {
  using Pixel = uint8_t;
  using Vector = __m256i;
  // A row under 32 columns cannot use the networks: radius 3 on 20 columns goes to a histogram
  // method instead.
  static constexpr int kLanes = 32;
  static Vector Load(const Pixel* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(Pixel* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Vector LoadPixels(const Pixel* p) { return Load(p); }
  static void StorePixels(Pixel* p, Vector v) { Store(p, v); }
  static Vector Min(Vector a, Vector b) { return _mm256_min_epu8(a, b); }
  static Vector Max(Vector a, Vector b) { return _mm256_max_epu8(a, b); }
};

}  // namespace

// Returns false only above radius 32767, where a window can outgrow 32-bit counters.
bool Median8Avx2(const MedianCall<uint8_t>& call) {
  return VectorMedian<Avx2Bytes, Avx2Search, Avx2ColumnCounts>(call);
}

}  // namespace brisan::median
