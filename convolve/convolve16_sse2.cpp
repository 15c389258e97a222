// Convolve16's change loop and quotients, 8 columns at a time with SSE2.
#include <emmintrin.h>

#include "convolve/convolve16_internal.h"
#include "convolve/convolve16_pairs.h"

namespace brisan::convolve16 {

namespace {

constexpr int32_t kBlock = 8;

// Signed 32-bit lanes 0 and 1, and 2 and 3, widened to 64 bits.
static inline __m128i WidenLow(__m128i v) { return _mm_unpacklo_epi32(v, _mm_srai_epi32(v, 31)); }
static inline __m128i WidenHigh(__m128i v) { return _mm_unpackhi_epi32(v, _mm_srai_epi32(v, 31)); }

// The group's changes for elements x to x + 7, as four vectors of two 64-bit
// sums in column order.
static inline void GroupBlock(const PairGroup& group, int32_t x, __m128i out[4]) {
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  __m128i low = _mm_setzero_si128();   // elements x..x+3
  __m128i high = _mm_setzero_si128();  // elements x+4..x+7
  for (int p = 0; p < group.pairs; ++p) {
    const __m128i a =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group.first[p] + (x - 1))), flip);
    const __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group.second[p] + (x - 1))), flip);
    const __m128i changes = _mm_set1_epi32(static_cast<int32_t>(group.packedChanges[p]));
    low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), changes));
    high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), changes));
  }
  const __m128i offset = _mm_set1_epi64x(group.Offset());
  out[0] = _mm_add_epi64(WidenLow(low), offset);
  out[1] = _mm_add_epi64(WidenHigh(low), offset);
  out[2] = _mm_add_epi64(WidenLow(high), offset);
  out[3] = _mm_add_epi64(WidenHigh(high), offset);
}

static inline void AddGroup(const PairGroup& group, int64_t* accumulator, int32_t columns) {
  __m128i sums[4];
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    GroupBlock(group, x, sums);
    for (int k = 0; k < 4; ++k) {
      auto* element = reinterpret_cast<__m128i*>(accumulator + x + 2 * k);
      _mm_storeu_si128(element, _mm_add_epi64(_mm_loadu_si128(element), sums[k]));
    }
  }
  if (x < columns) {
    // The last block ends at the last element and overlaps the one before;
    // only its new elements are added.
    const int32_t last = columns - kBlock;
    GroupBlock(group, last, sums);
    alignas(16) int64_t lanes[kBlock];
    for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 2 * k), sums[k]);
    for (; x < columns; ++x)
      accumulator[x] =
          static_cast<int64_t>(static_cast<uint64_t>(accumulator[x]) + static_cast<uint64_t>(lanes[x - last]));
  }
}

// Inclusive prefix sum of two 64-bit lanes, and the upper lane in both.
static inline __m128i PrefixSums(__m128i v) { return _mm_add_epi64(v, _mm_slli_si128(v, 8)); }
static inline __m128i LastLane(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)); }

// Low 32 bits of the two 64-bit lanes of a and of b, as four 32-bit lanes.
static inline __m128i LowHalves(__m128i a, __m128i b) {
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)), _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

// The low 16 bits of each 32-bit lane, sign-extended, so that the saturating
// pack keeps them unchanged.
static inline __m128i Low16Signed(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

}  // namespace

void AddChangesSse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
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

void StoreQuotientsSse2(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                        const Divider& divider) {
  const __m128i magic = _mm_set1_epi64x(divider.magic32);
  const __m128i shift1 = _mm_cvtsi32_si128(static_cast<int>(divider.shift1));
  const __m128i shift2 = _mm_cvtsi32_si128(static_cast<int>(divider.shift2));
  const __m128i highHalves = _mm_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull));

  // Both lanes: the sum of the elements before column x.
  __m128i carry = _mm_setzero_si128();
  int32_t x = 0;
  for (; x + kBlock <= columns; x += kBlock) {
    __m128i sums[4];
    for (int k = 0; k < 4; ++k)
      sums[k] = PrefixSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator + x + 2 * k)));
    const __m128i before1 = LastLane(sums[0]);
    const __m128i before2 = _mm_add_epi64(before1, LastLane(sums[1]));
    const __m128i before3 = _mm_add_epi64(before2, LastLane(sums[2]));
    const __m128i total = _mm_add_epi64(before3, LastLane(sums[3]));
    sums[0] = _mm_add_epi64(sums[0], carry);
    sums[1] = _mm_add_epi64(sums[1], _mm_add_epi64(carry, before1));
    sums[2] = _mm_add_epi64(sums[2], _mm_add_epi64(carry, before2));
    sums[3] = _mm_add_epi64(sums[3], _mm_add_epi64(carry, before3));
    carry = _mm_add_epi64(carry, total);

    const __m128i any = _mm_or_si128(_mm_or_si128(sums[0], sums[1]), _mm_or_si128(sums[2], sums[3]));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, highHalves), _mm_setzero_si128())) == 0xFFFF) {
      // Every running sum is below 2^32: the 32-bit magic, two at a time.
      __m128i q[4];
      for (int k = 0; k < 4; ++k) {
        const __m128i t = _mm_srli_epi64(_mm_mul_epu32(sums[k], magic), 32);
        q[k] = _mm_srl_epi64(_mm_add_epi64(t, _mm_srl_epi64(_mm_sub_epi64(sums[k], t), shift1)), shift2);
      }
      const __m128i words = _mm_packs_epi32(Low16Signed(LowHalves(q[0], q[1])), Low16Signed(LowHalves(q[2], q[3])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + x), words);
    } else {
      alignas(16) uint64_t lanes[kBlock];
      for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 2 * k), sums[k]);
      for (int i = 0; i < kBlock; ++i) destination[x + i] = static_cast<uint16_t>(Divide(divider, lanes[i]));
    }
  }
  uint64_t running = static_cast<uint64_t>(_mm_cvtsi128_si64(carry));
  for (; x < columns; ++x) {
    running += static_cast<uint64_t>(accumulator[x]);
    destination[x] = static_cast<uint16_t>(Divide(divider, running));
  }
}

}  // namespace brisan::convolve16
