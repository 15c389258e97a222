// AVX2 pieces of RangeBlur16 that its direct and histogram halves share:
// loads of clamped samples, four table entries in one vector, and the
// clamp of truncated quotients. Internal linkage: only the AVX2 files use it.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {
namespace {

// The eight samples at p, each taken as at most 32768.
inline __m128i LoadClamped16(const uint16_t* p) {
  return _mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                       _mm_set1_epi16(static_cast<short>(kTopValue)));
}

// The same, widened to 32 bits.
inline __m256i LoadClamped(const uint16_t* p) { return _mm256_cvtepu16_epi32(LoadClamped16(p)); }

// Four table entries in the lanes of one vector: the first loaded, the
// others inserted straight from memory (one instruction each, which runs
// faster here than a load followed by a float insert).
inline __m128 FourWeights(const float* a, const float* b, const float* c, const float* d) {
  int32_t bits[3];
  std::memcpy(&bits[0], b, 4);
  std::memcpy(&bits[1], c, 4);
  std::memcpy(&bits[2], d, 4);
  __m128i w = _mm_castps_si128(_mm_load_ss(a));
  w = _mm_insert_epi32(w, bits[0], 1);
  w = _mm_insert_epi32(w, bits[1], 2);
  w = _mm_insert_epi32(w, bits[2], 3);
  return _mm_castsi128_ps(w);
}

// Truncation of each lane's quotient as StoredValue does it: the truncating
// conversion gives 0x80000000 for a quotient that is not a number or does
// not fit 32 bits, which the clamp then turns into 0.
inline __m128i ClampToTop(__m128i truncated) {
  return _mm_min_epi32(_mm_max_epi32(truncated, _mm_setzero_si128()), _mm_set1_epi32(kTopValue));
}

}  // namespace
}  // namespace brisan::range_blur16
