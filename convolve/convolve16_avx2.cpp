// Convolve16's change loop and quotients, 16 columns at a time with AVX2.
#include <immintrin.h>

#include "convolve/convolve16_internal.h"
#include "convolve/convolve16_pairs.h"

namespace brisan::convolve16 {

namespace {

constexpr int32_t kBlock = 16;

// The group's 32-bit sums for elements x to x + 15 with the pixels offset:
// `low` holds elements x..x+3 and x+8..x+11, `high` x+4..x+7 and x+12..x+15.
static inline void GroupSums(const PairGroup& group, int32_t x, __m256i& low, __m256i& high) {
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  low = _mm256_setzero_si256();
  high = _mm256_setzero_si256();
  for (int p = 0; p < group.pairs; ++p) {
    const __m256i a = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.first[p] + (x - 1))), flip);
    const __m256i b = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.second[p] + (x - 1))), flip);
    const __m256i changes = _mm256_set1_epi32(static_cast<int32_t>(group.packedChanges[p]));
    low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), changes));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), changes));
  }
}

// The group's changes for elements x to x + 15, as four vectors of four
// 64-bit sums in column order.
static inline void GroupBlock(const PairGroup& group, int32_t x, __m256i out[4]) {
  __m256i low, high;
  GroupSums(group, x, low, high);
  const __m256i offset = _mm256_set1_epi64x(group.Offset());
  out[0] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(low)), offset);
  out[1] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(high)), offset);
  out[2] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(low, 1)), offset);
  out[3] = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(high, 1)), offset);
}

// Between GroupSums' layout and column order (elements x..x+7, x+8..x+15).
static inline void ToColumnOrder(__m256i low, __m256i high, __m256i& first, __m256i& second) {
  first = _mm256_permute2x128_si256(low, high, 0x20);
  second = _mm256_permute2x128_si256(low, high, 0x31);
}

static inline void AddGroup(const PairGroup& group, int64_t* accumulator, int32_t columns) {
  __m256i sums[4];
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    GroupBlock(group, x, sums);
    #pragma GCC unroll 4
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
    #pragma GCC unroll 4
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

// Running sums below 2^32 divided eight at a time, even lanes and odd lanes
// multiplied separately.
template <bool kBounded>
struct Quotients32 {
  explicit Quotients32(const Row32Setup& setup)
      : magic(_mm256_set1_epi32(static_cast<int32_t>(kBounded ? setup.bounded.magic : setup.divider.magic32))),
        shift1(_mm_cvtsi32_si128(static_cast<int>(kBounded ? setup.bounded.shift : setup.divider.shift1))),
        shift2(_mm_cvtsi32_si128(static_cast<int>(kBounded ? setup.bounded.shift - 32 : setup.divider.shift2))) {}

  __m256i operator()(__m256i n) const {
    const __m256i evenProducts = _mm256_mul_epu32(n, magic);
    const __m256i oddProducts = _mm256_mul_epu32(_mm256_srli_epi64(n, 32), magic);
    if constexpr (kBounded) {
      // (n * magic) >> shift: the even quotients in the low halves, the odd
      // ones, shifted 32 less, in the high halves.
      return _mm256_blend_epi32(_mm256_srl_epi64(evenProducts, shift1), _mm256_srl_epi64(oddProducts, shift2), 0xAA);
    }
    const __m256i t = _mm256_blend_epi32(_mm256_srli_epi64(evenProducts, 32), oddProducts, 0xAA);
    return _mm256_srl_epi32(_mm256_add_epi32(t, _mm256_srl_epi32(_mm256_sub_epi32(n, t), shift1)), shift2);
  }

  __m256i magic;
  __m128i shift1, shift2;  // bounded: the shift, and the shift - 32
};

// The changes of columns x..x+15 in, laid out as GroupSums lays them out,
// with `carry` the running sum before column x in every lane; their pixels
// out at `destination`. Returns the running sum after column x + 15.
template <typename Quotients>
static inline __m256i OutputBlock(__m256i low, __m256i high, __m256i carry, const Quotients& quotients,
                                  uint16_t* destination) {
  // Prefix sums within each group of four columns...
  low = _mm256_add_epi32(low, _mm256_slli_si256(low, 4));
  high = _mm256_add_epi32(high, _mm256_slli_si256(high, 4));
  low = _mm256_add_epi32(low, _mm256_slli_si256(low, 8));
  high = _mm256_add_epi32(high, _mm256_slli_si256(high, 8));
  // ...then of eight (columns 4-7 after 0-3, 12-15 after 8-11)...
  high = _mm256_add_epi32(high, _mm256_shuffle_epi32(low, 0xFF));
  // ...then of sixteen (columns 8-15 after 0-7).
  const __m256i firstTotals = _mm256_shuffle_epi32(high, 0xFF);
  const __m256i firstTotal = _mm256_permute2x128_si256(firstTotals, firstTotals, 0x08);
  low = _mm256_add_epi32(low, firstTotal);
  high = _mm256_add_epi32(high, firstTotal);
  const __m256i total = _mm256_permutevar8x32_epi32(high, _mm256_set1_epi32(7));

  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i q0 = _mm256_and_si256(quotients(_mm256_add_epi32(low, carry)), low16);
  const __m256i q1 = _mm256_and_si256(quotients(_mm256_add_epi32(high, carry)), low16);
  // The pack puts columns 0-3, 4-7 | 8-11, 12-15: column order.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_packus_epi32(q0, q1));
  return _mm256_add_epi32(carry, total);
}

// Columns x to columns - 1, one at a time, from the changes of the last
// block (columns columns - 16 to columns - 1, in column order) and the
// running sum before x.
static inline void FinishRow(__m256i first, __m256i second, uint32_t running, int32_t x, int32_t columns,
                             uint16_t* destination, const Divider& divider) {
  alignas(32) uint32_t lanes[kBlock];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), first);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), second);
  const int32_t last = columns - kBlock;
  for (; x < columns; ++x) {
    running += lanes[x - last];
    destination[x] = static_cast<uint16_t>(DivideBelow2To32(divider, running));
  }
}

static inline uint32_t Lane0(__m256i v) { return static_cast<uint32_t>(_mm256_cvtsi256_si32(v)); }

// Pairs whose pointers and changes are copied into registers for a loop
// over the row's blocks: the loop then loads nothing but pixels, and no load
// of it can wait on a destination store to an address that matches in its
// low 12 bits.
constexpr int kRegisterPairs = 4;

template <int P>
struct RegisterPairs {
  explicit RegisterPairs(const PairGroup& group) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      first[p] = group.first[p];
      second[p] = group.second[p];
      changes[p] = _mm256_set1_epi32(static_cast<int32_t>(group.packedChanges[p]));
    }
    offset = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(group.Offset())));
  }

  // The pairs' changes for elements x to x + 15 modulo 2^32, laid out as
  // GroupSums lays them out.
  void Sums(int32_t x, __m256i& low, __m256i& high) const {
    const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    low = offset;
    high = offset;
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m256i a =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first[p] + (x - 1))), flip);
      const __m256i b =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(second[p] + (x - 1))), flip);
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), changes[p]));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), changes[p]));
    }
  }

  const uint16_t* first[P];
  const uint16_t* second[P];
  __m256i changes[P];
  __m256i offset;
};

// A whole row from columns 1 on, for a list of P pairs: the changes go from
// the registers straight into quotients.
template <int P, typename Quotients>
static inline void FusedRow(const PairGroup& group, int32_t columns, __m256i carry, const Quotients& quotients,
                            uint16_t* destination, const Divider& divider) {
  const RegisterPairs<P> pairs(group);
  __m256i low, high;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    pairs.Sums(x, low, high);
    carry = OutputBlock(low, high, carry, quotients, destination + x);
  }
  if (x < columns) {
    // The last block ends at the last column and overlaps the one before.
    __m256i first, second;
    pairs.Sums(columns - kBlock, low, high);
    ToColumnOrder(low, high, first, second);
    FinishRow(first, second, Lane0(carry), x, columns, destination, divider);
  }
}

// Adds P pairs' changes, modulo 2^32, to the row's changes: 64 bytes a
// block of 16 columns in GroupSums' layout at byte 4 * (x - 1) for the block
// from column x, and the columns after the last whole block one by one in
// column order at 4 * (x - 1).
template <int P>
static inline void AddChanges32(const PairGroup& group, uint8_t* changes, int32_t columns) {
  const RegisterPairs<P> pairs(group);
  __m256i low, high;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    pairs.Sums(x, low, high);
    auto* at = reinterpret_cast<__m256i*>(changes + 4 * (x - 1));
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), low));
    _mm256_storeu_si256(at + 1, _mm256_add_epi32(_mm256_loadu_si256(at + 1), high));
  }
  if (x < columns) {
    // The last block ends at the last column and overlaps the one before;
    // its columns before x add 0.
    const int32_t last = columns - kBlock;
    __m256i first, second;
    pairs.Sums(last, low, high);
    ToColumnOrder(low, high, first, second);
    const __m256i before = _mm256_set1_epi32(x - last - 1);
    first = _mm256_and_si256(first, _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), before));
    second = _mm256_and_si256(second, _mm256_cmpgt_epi32(_mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15), before));
    auto* at = reinterpret_cast<__m256i*>(changes + 4 * (last - 1));
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), first));
    _mm256_storeu_si256(at + 1, _mm256_add_epi32(_mm256_loadu_si256(at + 1), second));
  }
}

template <bool kBounded>
void Row32(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
           uint16_t* destination, const Row32Setup& setup) {
  const KernelDescriptor& kernel = *setup.kernel;
  const uint32_t firstSum = static_cast<uint32_t>(accumulator[0]);
  destination[0] = static_cast<uint16_t>(DivideBelow2To32(setup.divider, firstSum));
  const Quotients32<kBounded> quotients(setup);
  const __m256i carry = _mm256_set1_epi32(static_cast<int32_t>(firstSum));
  PairGroup group;

  if (ListEntries(kernel) <= 2 * kRegisterPairs) {
    CollectPairs(kernel, window, sourceStride, group);
    switch (group.pairs) {
      case 0:
        for (int32_t x = 1; x < columns; ++x) destination[x] = destination[0];  // every change is 0
        break;
      case 1: FusedRow<1>(group, columns, carry, quotients, destination, setup.divider); break;
      case 2: FusedRow<2>(group, columns, carry, quotients, destination, setup.divider); break;
      case 3: FusedRow<3>(group, columns, carry, quotients, destination, setup.divider); break;
      default: FusedRow<4>(group, columns, carry, quotients, destination, setup.divider); break;
    }
    return;
  }

  // More pairs than registers: the changes are first summed, four pairs at
  // a time, in the accumulator's memory (zeroed by the fill), then turned
  // into quotients.
  uint8_t* changes = reinterpret_cast<uint8_t*>(accumulator + 1);
  ForEachPairGroup(kernel, window, sourceStride, PairGroup::kNoBudget, kRegisterPairs, group,
                   [&](const PairGroup& g) {
                     switch (g.pairs) {
                       case 1: AddChanges32<1>(g, changes, columns); break;
                       case 2: AddChanges32<2>(g, changes, columns); break;
                       case 3: AddChanges32<3>(g, changes, columns); break;
                       default: AddChanges32<4>(g, changes, columns); break;
                     }
                   });
  __m256i running = carry;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    const auto* at = reinterpret_cast<const __m256i*>(changes + 4 * (x - 1));
    running = OutputBlock(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1), running, quotients, destination + x);
  }
  if (x < columns) {
    const auto* at = reinterpret_cast<const __m256i*>(changes + 4 * (columns - kBlock - 1));
    FinishRow(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1), Lane0(running), x, columns, destination,
              setup.divider);
  }
}

}  // namespace

void ConvolveRow32Avx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
                       uint16_t* destination, const Row32Setup& setup) {
  if (setup.bounded.magic != 0)
    Row32<true>(accumulator, window, sourceStride, columns, destination, setup);
  else
    Row32<false>(accumulator, window, sourceStride, columns, destination, setup);
}

void AddChangesAvx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                    const KernelDescriptor& kernel, int32_t columns) {
  PairGroup group;
  if (columns - 1 < kBlock) {
    ForEachPairGroup(kernel, window, sourceStride, PairGroup::kExactBudget, PairGroup::kMaxPairs, group,
                     [&](const PairGroup& g) { AddGroupScalar(g, accumulator, 1, columns); });
    return;
  }
  ForEachPairGroup(kernel, window, sourceStride, PairGroup::kExactBudget, PairGroup::kMaxPairs, group,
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
    #pragma GCC unroll 4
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
      #pragma GCC unroll 4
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
      #pragma GCC unroll 4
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
