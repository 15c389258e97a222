// Convolve16's change loop and quotients, 16 columns at a time with AVX2.
#include <immintrin.h>

#include "convolve/convolve16_internal.h"
#include "convolve/convolve16_pairs.h"

namespace brisan::convolve16 {

namespace {

constexpr int32_t kBlock = 16;

// The group's changes for elements x to x + 15, as four vectors of four
// 64-bit sums in column order.
static inline void GroupBlock(const PairGroup& group, int32_t x, __m256i out[4]) {
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  __m256i low = _mm256_setzero_si256();   // elements x..x+3 and x+8..x+11
  __m256i high = _mm256_setzero_si256();  // elements x+4..x+7 and x+12..x+15
  for (int p = 0; p < group.pairs; ++p) {
    const __m256i a = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.first[p] + (x - 1))), flip);
    const __m256i b = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.second[p] + (x - 1))), flip);
    const __m256i changes = _mm256_set1_epi32(static_cast<int32_t>(group.packedChanges[p]));
    low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), changes));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), changes));
  }
  const __m256i offset = _mm256_set1_epi64x(group.Offset());
  out[0] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(low)), offset);
  out[1] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(high)), offset);
  out[2] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(low, 1)), offset);
  out[3] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(high, 1)), offset);
}

static inline void AddGroup(const PairGroup& group, int64_t* accumulator, int32_t columns) {
  __m256i sums[4];
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    GroupBlock(group, x, sums);
    for (int k = 0; k < 4; ++k) {
      auto* element = reinterpret_cast<__m256i*>(accumulator + x + 4 * k);
      _mm256_storeu_si256(element, _mm256_add_epi64(_mm256_loadu_si256(element), sums[k]));
    }
  }
  if (x < columns) {
    // The last block ends at the last element and overlaps the one before;
    // only its new elements are added.
    const int32_t last = columns - kBlock;
    GroupBlock(group, last, sums);
    alignas(32) int64_t lanes[kBlock];
    for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4 * k), sums[k]);
    for (; x < columns; ++x)
      accumulator[x] =
          static_cast<int64_t>(static_cast<uint64_t>(accumulator[x]) + static_cast<uint64_t>(lanes[x - last]));
  }
}

// Inclusive prefix sums of four 64-bit lanes.
static inline __m256i PrefixSums(__m256i v) {
  const __m256i pairs = _mm256_add_epi64(v, _mm256_slli_si256(v, 8));  // a, a+b, c, c+d
  const __m256i lowPair = _mm256_blend_epi32(_mm256_permute4x64_epi64(pairs, 0x55), _mm256_setzero_si256(), 0x0F);
  return _mm256_add_epi64(pairs, lowPair);
}

static inline __m256i LastLane(__m256i v) { return _mm256_permute4x64_epi64(v, 0xFF); }

}  // namespace

void AddChangesAvx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                    const KernelDescriptor& kernel, int32_t columns) {
  PairGroup group;
  if (columns - 1 < kBlock) {
    ForEachPairGroup(kernel, window, sourceStride, group,
                     [&](const PairGroup& g) { AddGroupScalar(g, accumulator, 1, columns); });
    return;
  }
  ForEachPairGroup(kernel, window, sourceStride, group,
                   [&](const PairGroup& g) { AddGroup(g, accumulator, columns); });
}

void StoreQuotientsAvx2(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                        const Divider& divider) {
  const __m256i magic = _mm256_set1_epi64x(divider.magic32);
  const __m128i shift1 = _mm_cvtsi32_si128(static_cast<int>(divider.shift1));
  const __m128i shift2 = _mm_cvtsi32_si128(static_cast<int>(divider.shift2));
  const __m256i highHalves = _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull));
  const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
  // Puts the words of the packed quotients in column order within each lane...
  const __m256i wordOrder = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                             0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  // ...and then the pairs of words across the lanes.
  const __m256i pairOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  // Every lane: the sum of the elements before column x.
  __m256i carry = _mm256_setzero_si256();
  int32_t x = 0;
  for (; x + kBlock <= columns; x += kBlock) {
    __m256i sums[4];
    for (int k = 0; k < 4; ++k)
      sums[k] = PrefixSums(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(accumulator + x + 4 * k)));
    const __m256i before1 = LastLane(sums[0]);
    const __m256i before2 = _mm256_add_epi64(before1, LastLane(sums[1]));
    const __m256i before3 = _mm256_add_epi64(before2, LastLane(sums[2]));
    const __m256i total = _mm256_add_epi64(before3, LastLane(sums[3]));
    sums[0] = _mm256_add_epi64(sums[0], carry);
    sums[1] = _mm256_add_epi64(sums[1], _mm256_add_epi64(carry, before1));
    sums[2] = _mm256_add_epi64(sums[2], _mm256_add_epi64(carry, before2));
    sums[3] = _mm256_add_epi64(sums[3], _mm256_add_epi64(carry, before3));
    carry = _mm256_add_epi64(carry, total);

    const __m256i any = _mm256_or_si256(_mm256_or_si256(sums[0], sums[1]), _mm256_or_si256(sums[2], sums[3]));
    if (_mm256_testz_si256(any, highHalves)) {
      // Every running sum is below 2^32: the 32-bit magic, four at a time.
      __m256i q[4];
      for (int k = 0; k < 4; ++k) {
        const __m256i t = _mm256_srli_epi64(_mm256_mul_epu32(sums[k], magic), 32);
        q[k] = _mm256_srl_epi64(_mm256_add_epi64(t, _mm256_srl_epi64(_mm256_sub_epi64(sums[k], t), shift1)),
                                shift2);
        q[k] = _mm256_and_si256(q[k], low16);
      }
      const __m256i q01 = _mm256_or_si256(q[0], _mm256_slli_epi64(q[1], 32));
      const __m256i q23 = _mm256_or_si256(q[2], _mm256_slli_epi64(q[3], 32));
      const __m256i words = _mm256_shuffle_epi8(_mm256_packus_epi32(q01, q23), wordOrder);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + x),
                          _mm256_permutevar8x32_epi32(words, pairOrder));
    } else {
      alignas(32) uint64_t lanes[kBlock];
      for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4 * k), sums[k]);
      for (int i = 0; i < kBlock; ++i) destination[x + i] = static_cast<uint16_t>(Divide(divider, lanes[i]));
    }
  }
  uint64_t running = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(carry)));
  for (; x < columns; ++x) {
    running += static_cast<uint64_t>(accumulator[x]);
    destination[x] = static_cast<uint16_t>(Divide(divider, running));
  }
}

}  // namespace brisan::convolve16
