// Sixteen 16-bit counts in one AVX2 vector, for the column-histogram
// medians: sums of byte counters and their comparison with a rank; the
// byte counters as for SSE2.
// Included by the AVX2 files only; internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "median/column_counts_sse2.h"

namespace brisan::median {
namespace {

struct Avx2ColumnCounts : ColumnByteCounters {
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
  [[gnu::always_inline]] static void StoreUnaligned(uint16_t* p, __m256i counts) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), counts);
  }
  [[gnu::always_inline]] static __m256i Broadcast(uint32_t v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  [[gnu::always_inline]] static __m256i BroadcastFrom(const uint16_t* p) {
    return _mm256_set1_epi16(static_cast<int16_t>(*p));
  }
  [[gnu::always_inline]] static __m256i Subtract(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
  // The number of bins whose count is at most the limit's: with rising
  // counts, those form a run from bin 0.
  [[gnu::always_inline]] static int CountAtMost(__m256i counts, __m256i limit) {
    const __m256i atMost = _mm256_cmpeq_epi16(_mm256_subs_epu16(counts, limit), _mm256_setzero_si256());
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(atMost));
    return static_cast<int>(__builtin_ctzll(~static_cast<uint64_t>(mask))) >> 1;
  }
};

}  // namespace
}  // namespace brisan::median
