// Median16 with 256-bit AVX2 vectors: 16 pixels per vector.
#include <immintrin.h>

#include "median/column_counts_avx2.h"
#include "median/histogram_search_avx2.h"
#include "median/median_paths.h"
#include "median/median_vector_paths.h"

namespace brisan::median {

namespace {

struct Avx2Words {
  using Pixel = uint16_t;
  using Vector = __m256i;
  static constexpr int kLanes = 16;
  static Vector Load(const Pixel* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(Pixel* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Vector LoadPixels(const Pixel* p) { return Load(p); }
  // Values above 32768 count as 32768; clamping commutes with taking a
  // median, so it is done once, on the result.
  static void StorePixels(Pixel* p, Vector v) { Store(p, _mm256_min_epu16(v, _mm256_set1_epi16(int16_t(kMax16)))); }
  static Vector Min(Vector a, Vector b) { return _mm256_min_epu16(a, b); }
  static Vector Max(Vector a, Vector b) { return _mm256_max_epu16(a, b); }
};

}  // namespace

bool Median16Avx2(const MedianCall<uint16_t>& call) {
  return VectorMedian<Avx2Words, Avx2Search, Avx2ColumnCounts>(call);
}

}  // namespace brisan::median
