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

// Sixteen 32-bit counts in two AVX2 vectors, summed from columns of 16-bit
// counters, for the wide windows.
struct Avx2WideColumnCounts {
  struct Counts {
    __m256i low, high;  // bins 0..7, 8..15
  };
  [[gnu::always_inline]] static Counts Zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
  [[gnu::always_inline]] static __m256i Widen(const uint16_t* words) {
    return _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(words)));
  }
  // counts + column
  [[gnu::always_inline]] static Counts Add(Counts counts, const uint16_t* column) {
    return {_mm256_add_epi32(counts.low, Widen(column)), _mm256_add_epi32(counts.high, Widen(column + 8))};
  }
  // counts + plus - minus
  [[gnu::always_inline]] static Counts Step(Counts counts, const uint16_t* plus, const uint16_t* minus) {
    return {_mm256_sub_epi32(_mm256_add_epi32(counts.low, Widen(plus)), Widen(minus)),
            _mm256_sub_epi32(_mm256_add_epi32(counts.high, Widen(plus + 8)), Widen(minus + 8))};
  }
  // The number of bins whose count is at most `limit`: with rising counts,
  // those form a run from bin 0.
  [[gnu::always_inline]] static int CountAtMost(Counts counts, uint32_t limit) {
    const __m256i l = _mm256_set1_epi32(static_cast<int32_t>(limit));
    const __m256i low = _mm256_cmpeq_epi32(_mm256_max_epu32(counts.low, l), l);
    const __m256i high = _mm256_cmpeq_epi32(_mm256_max_epu32(counts.high, l), l);
    const uint64_t above = ~(static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(low))) |
                             static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32);
    return above != 0 ? __builtin_ctzll(above) >> 2 : 16;
  }
  // Sixteen 16-bit counters of a column at p: p + ones, p + plus - minus.
  [[gnu::always_inline]] static __m256i Words(const uint16_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::always_inline]] static void AddWords(uint16_t* p, const uint16_t* ones) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi16(Words(p), Words(ones)));
  }
  [[gnu::always_inline]] static void StepWords(uint16_t* p, const uint16_t* plus, const uint16_t* minus) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p),
                       _mm256_sub_epi16(_mm256_add_epi16(Words(p), Words(plus)), Words(minus)));
  }
};

struct Avx2ColumnCounts : ColumnByteCounters {
  using Wide = Avx2WideColumnCounts;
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
