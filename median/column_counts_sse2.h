// Sixteen 16-bit counts in two SSE2 vectors, for the column-histogram
// medians: sums of byte counters, their comparison with a rank, and the
// byte counters themselves. Internal linkage, so that the AVX2 files may
// include it too.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace brisan::median {
namespace {

// Sixteen byte counters of a column at p: p + ones, p - ones, p + plus -
// minus. SSE2 serves both instruction sets: the counters are 16 bytes.
struct ColumnByteCounters {
  [[gnu::always_inline]] static __m128i Bytes(const uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  }
  [[gnu::always_inline]] static void AddBytes(uint8_t* p, const uint8_t* ones) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(Bytes(p), Bytes(ones)));
  }
  [[gnu::always_inline]] static void SubtractBytes(uint8_t* p, const uint8_t* ones) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_sub_epi8(Bytes(p), Bytes(ones)));
  }
  [[gnu::always_inline]] static void StepBytes(uint8_t* p, const uint8_t* plus, const uint8_t* minus) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_sub_epi8(_mm_add_epi8(Bytes(p), Bytes(plus)), Bytes(minus)));
  }
};

// Sixteen 32-bit counts in four SSE2 vectors, summed from columns of
// 16-bit counters, for the wide windows.
struct Sse2WideColumnCounts {
  struct Counts {
    __m128i q[4];  // bins 4i .. 4i + 3
  };
  [[gnu::always_inline]] static Counts Zero() {
    return {{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()}};
  }
  // The four doublewords of bins 4i .. 4i + 3 of a column.
  [[gnu::always_inline]] static __m128i Quarter(const uint16_t* column, int i) {
    const __m128i words = _mm_load_si128(reinterpret_cast<const __m128i*>(column + 8 * (i / 2)));
    return i % 2 == 0 ? _mm_unpacklo_epi16(words, _mm_setzero_si128()) : _mm_unpackhi_epi16(words, _mm_setzero_si128());
  }
  // counts + column
  [[gnu::always_inline]] static Counts Add(Counts counts, const uint16_t* column) {
    for (int i = 0; i < 4; ++i) counts.q[i] = _mm_add_epi32(counts.q[i], Quarter(column, i));
    return counts;
  }
  // counts + plus - minus
  [[gnu::always_inline]] static Counts Step(Counts counts, const uint16_t* plus, const uint16_t* minus) {
    for (int i = 0; i < 4; ++i)
      counts.q[i] = _mm_sub_epi32(_mm_add_epi32(counts.q[i], Quarter(plus, i)), Quarter(minus, i));
    return counts;
  }
  // The number of bins whose count is at most `limit`: with rising counts,
  // those form a run from bin 0. Unsigned order is signed order with the
  // top bits flipped.
  [[gnu::always_inline]] static int CountAtMost(Counts counts, uint32_t limit) {
    const __m128i flip = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
    const __m128i l = _mm_set1_epi32(static_cast<int32_t>(limit ^ 0x80000000u));
    uint64_t above = 0;
    for (int i = 0; i < 4; ++i)
      above |= static_cast<uint64_t>(static_cast<uint32_t>(
                   _mm_movemask_epi8(_mm_cmpgt_epi32(_mm_xor_si128(counts.q[i], flip), l))))
               << (16 * i);
    return above != 0 ? __builtin_ctzll(above) >> 2 : 16;
  }
  // Sixteen 16-bit counters of a column at p: p + ones, p + plus - minus.
  [[gnu::always_inline]] static __m128i Words(const uint16_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  }
  [[gnu::always_inline]] static void AddWords(uint16_t* p, const uint16_t* ones) {
    for (int i = 0; i < 16; i += 8)
      _mm_store_si128(reinterpret_cast<__m128i*>(p + i), _mm_add_epi16(Words(p + i), Words(ones + i)));
  }
  [[gnu::always_inline]] static void StepWords(uint16_t* p, const uint16_t* plus, const uint16_t* minus) {
    for (int i = 0; i < 16; i += 8)
      _mm_store_si128(reinterpret_cast<__m128i*>(p + i),
                      _mm_sub_epi16(_mm_add_epi16(Words(p + i), Words(plus + i)), Words(minus + i)));
  }
};

struct Sse2ColumnCounts : ColumnByteCounters {
  using Wide = Sse2WideColumnCounts;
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
  [[gnu::always_inline]] static void StoreUnaligned(uint16_t* p, Counts counts) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), counts.low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), counts.high);
  }
  [[gnu::always_inline]] static Counts Broadcast(uint32_t v) {
    const __m128i words = _mm_set1_epi16(static_cast<int16_t>(v));
    return {words, words};
  }
  [[gnu::always_inline]] static Counts BroadcastFrom(const uint16_t* p) { return Broadcast(*p); }
  [[gnu::always_inline]] static Counts Subtract(Counts a, Counts b) {
    return {_mm_sub_epi16(a.low, b.low), _mm_sub_epi16(a.high, b.high)};
  }
  // The number of bins whose count is at most the limit's: with rising
  // counts, those form a run from bin 0.
  [[gnu::always_inline]] static int CountAtMost(Counts counts, Counts limit) {
    const __m128i zero = _mm_setzero_si128();
    const uint32_t low = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(counts.low, limit.low), zero)));
    const uint32_t high = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(counts.high, limit.high), zero)));
    return static_cast<int>(__builtin_ctzll(~static_cast<uint64_t>(low | (high << 16)))) >> 1;
  }

};

}  // namespace
}  // namespace brisan::median
