// Sixteen 16-bit counts in one AVX2 vector, for the column-histogram
// medians: sums of byte counters and the search of the running sum.
// Included by the AVX2 files only; internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "median/histogram_search_avx2.h"

namespace brisan::median {
namespace {

struct Avx2ColumnCounts {
  using Counts = __m256i;
  [[gnu::always_inline]] static __m256i Zero() { return _mm256_setzero_si256(); }
  [[gnu::always_inline]] static __m256i Widen(const uint8_t* bytes) {
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
  }
  // counts + bytes
  [[gnu::always_inline]] static __m256i Add(__m256i counts, const uint8_t* bytes) {
    return _mm256_add_epi16(counts, Widen(bytes));
  }
  // counts + plus - minus
  [[gnu::always_inline]] static __m256i Step(__m256i counts, const uint8_t* plus, const uint8_t* minus) {
    return _mm256_sub_epi16(_mm256_add_epi16(counts, Widen(plus)), Widen(minus));
  }
  [[gnu::always_inline]] static __m256i Load(const uint16_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::always_inline]] static void Store(uint16_t* p, __m256i counts) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), counts);
  }
  // The first bin at which the running sum exceeds h, and the sum before it.
  [[gnu::always_inline]] static int Find(__m256i counts, uint32_t h, uint32_t& before) {
    return Avx2Search::FindInBins(counts, h, before);
  }
};

}  // namespace
}  // namespace brisan::median
