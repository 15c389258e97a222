// Sixteen 16-bit counts in two SSE2 vectors, for the column-histogram
// medians: sums of byte counters and the search of the running sum.
// Internal linkage.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "median/histogram_search_sse2.h"

namespace brisan::median {
namespace {

struct Sse2ColumnCounts {
  struct Counts {
    __m128i low, high;  // bins 0..7, 8..15
  };
  [[gnu::always_inline]] static Counts Zero() { return {_mm_setzero_si128(), _mm_setzero_si128()}; }
  // counts + bytes
  [[gnu::always_inline]] static Counts Add(Counts counts, const uint8_t* bytes) {
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes)), zero = _mm_setzero_si128();
    return {_mm_add_epi16(counts.low, _mm_unpacklo_epi8(b, zero)),
            _mm_add_epi16(counts.high, _mm_unpackhi_epi8(b, zero))};
  }
  // counts + plus - minus
  [[gnu::always_inline]] static Counts Step(Counts counts, const uint8_t* plus, const uint8_t* minus) {
    const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(plus));
    const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(minus));
    const __m128i zero = _mm_setzero_si128();
    return {_mm_sub_epi16(_mm_add_epi16(counts.low, _mm_unpacklo_epi8(p, zero)), _mm_unpacklo_epi8(m, zero)),
            _mm_sub_epi16(_mm_add_epi16(counts.high, _mm_unpackhi_epi8(p, zero)), _mm_unpackhi_epi8(m, zero))};
  }
  [[gnu::always_inline]] static Counts Load(const uint16_t* p) {
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(p)), _mm_load_si128(reinterpret_cast<const __m128i*>(p + 8))};
  }
  [[gnu::always_inline]] static void Store(uint16_t* p, Counts counts) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), counts.low);
    _mm_store_si128(reinterpret_cast<__m128i*>(p + 8), counts.high);
  }
  // The first bin at which the running sum exceeds h, and the sum before it.
  [[gnu::always_inline]] static int Find(Counts counts, uint32_t h, uint32_t& before) {
    return Sse2Search::FindInBins(counts.low, counts.high, h, before);
  }
};

}  // namespace
}  // namespace brisan::median
