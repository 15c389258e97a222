// Bin indices of the histogram path, eight values at a time with AVX2, and
// the count of one window row. Internal linkage: only the AVX2 files use it.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "rangeblur/range_blur_float_histogram.h"
#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {
namespace {

// Bins of eight consecutive values, for a value that belongs to none the
// lane of noBin (a slot from kNoBin up) or a slot between kNoBin and it: the
// truncation gives 0x80000000 for a product that is not a number or does
// not fit, and any index outside 0 to 2047 is above 2047 as unsigned.
__m256i Bins8(const float* values, __m256d low, __m256d scale, __m256i noBin) {
  const __m256 v = _mm256_loadu_ps(values);
  const __m128i lowHalf =
      _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), low), scale));
  const __m128i highHalf =
      _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), low), scale));
  const __m256i index = _mm256_inserti128_si256(_mm256_castsi128_si256(lowHalf), highHalf, 1);
  return _mm256_min_epu32(index, noBin);
}

// Adds the n values of one window row to their bins, those in no bin to
// one of eight slots from kNoBin.
template <typename Count>
inline void CountWindowRowAvx2(Count* counts, const float* values, int64_t n, double low, double scale) {
  const __m256d lowV = _mm256_set1_pd(low), scaleV = _mm256_set1_pd(scale);
  const __m256i noBin = _mm256_add_epi32(_mm256_set1_epi32(kNoBin), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The eight bins taken out of the register two at a time.
    const __m256i bins = Bins8(values + i, lowV, scaleV, noBin);
    const __m128i low4 = _mm256_castsi256_si128(bins), high4 = _mm256_extracti128_si256(bins, 1);
    const uint64_t b01 = static_cast<uint64_t>(_mm_cvtsi128_si64(low4));
    const uint64_t b23 = static_cast<uint64_t>(_mm_extract_epi64(low4, 1));
    const uint64_t b45 = static_cast<uint64_t>(_mm_cvtsi128_si64(high4));
    const uint64_t b67 = static_cast<uint64_t>(_mm_extract_epi64(high4, 1));
    ++counts[static_cast<uint32_t>(b01)];
    ++counts[b01 >> 32];
    ++counts[static_cast<uint32_t>(b23)];
    ++counts[b23 >> 32];
    ++counts[static_cast<uint32_t>(b45)];
    ++counts[b45 >> 32];
    ++counts[static_cast<uint32_t>(b67)];
    ++counts[b67 >> 32];
  }
  for (; i < n; ++i) ++counts[BinOrNone(values[i], low, scale, kNoBin + static_cast<int32_t>(i % 8))];
}

}  // namespace
}  // namespace brisan::range_blur_float
