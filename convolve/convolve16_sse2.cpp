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

// The group's 32-bit sums for elements x to x + 7 with the pixels offset:
// `low` holds elements x..x+3, `high` x+4..x+7.
static inline void GroupSums(const PairGroup& group, int32_t x, __m128i& low, __m128i& high) {
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  low = _mm_setzero_si128();
  high = _mm_setzero_si128();
  for (int p = 0; p < group.pairs; ++p) {
    const __m128i a =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group.first[p] + (x - 1))), flip);
    const __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group.second[p] + (x - 1))), flip);
    const __m128i changes = _mm_set1_epi32(static_cast<int32_t>(group.packedChanges[p]));
    low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), changes));
    high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), changes));
  }
}

// The group's changes for elements x to x + 7, as four vectors of two 64-bit
// sums in column order.
static inline void GroupBlock(const PairGroup& group, int32_t x, __m128i out[4]) {
  __m128i low, high;
  GroupSums(group, x, low, high);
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
    #pragma GCC unroll 4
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
    #pragma GCC unroll 4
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

// Running sums below 2^32 divided four at a time, even lanes and odd lanes
// multiplied separately.
template <bool kBounded>
struct Quotients32 {
  explicit Quotients32(const Row32Setup& setup)
      : magic(_mm_set1_epi32(static_cast<int32_t>(kBounded ? setup.bounded.magic : setup.divider.magic32))),
        shift1(_mm_cvtsi32_si128(static_cast<int>(kBounded ? setup.bounded.shift : setup.divider.shift1))),
        shift2(_mm_cvtsi32_si128(static_cast<int>(kBounded ? setup.bounded.shift - 32 : setup.divider.shift2))) {}

  __m128i operator()(__m128i n) const {
    const __m128i highHalves = _mm_set_epi32(-1, 0, -1, 0);
    const __m128i evenProducts = _mm_mul_epu32(n, magic);
    const __m128i oddProducts = _mm_mul_epu32(_mm_srli_epi64(n, 32), magic);
    if constexpr (kBounded) {
      // (n * magic) >> shift: the even quotients in the low halves, the odd
      // ones, shifted 32 less, in the high halves.
      return _mm_or_si128(_mm_srl_epi64(evenProducts, shift1),
                          _mm_and_si128(_mm_srl_epi64(oddProducts, shift2), highHalves));
    }
    const __m128i t = _mm_or_si128(_mm_srli_epi64(evenProducts, 32), _mm_and_si128(oddProducts, highHalves));
    return _mm_srl_epi32(_mm_add_epi32(t, _mm_srl_epi32(_mm_sub_epi32(n, t), shift1)), shift2);
  }

  __m128i magic;
  __m128i shift1, shift2;  // bounded: the shift, and the shift - 32
};

// The changes of columns x..x+3 and x+4..x+7 in, with `carry` the running
// sum before column x in every lane; their pixels out at `destination`.
// Returns the running sum after column x + 7.
template <typename Quotients>
static inline __m128i OutputBlock(__m128i low, __m128i high, __m128i carry, const Quotients& quotients,
                                  uint16_t* destination) {
  low = _mm_add_epi32(low, _mm_slli_si128(low, 4));
  high = _mm_add_epi32(high, _mm_slli_si128(high, 4));
  low = _mm_add_epi32(low, _mm_slli_si128(low, 8));
  high = _mm_add_epi32(high, _mm_slli_si128(high, 8));
  high = _mm_add_epi32(high, _mm_shuffle_epi32(low, 0xFF));
  const __m128i q0 = quotients(_mm_add_epi32(low, carry));
  const __m128i q1 = quotients(_mm_add_epi32(high, carry));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), _mm_packs_epi32(Low16Signed(q0), Low16Signed(q1)));
  return _mm_add_epi32(carry, _mm_shuffle_epi32(high, 0xFF));
}

// Columns x to columns - 1, one at a time, from the changes of the last
// block (columns columns - 8 to columns - 1, in column order) and the
// running sum before x.
static inline void FinishRow(__m128i low, __m128i high, uint32_t running, int32_t x, int32_t columns,
                             uint16_t* destination, const Divider& divider) {
  alignas(16) uint32_t lanes[kBlock];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), low);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), high);
  const int32_t last = columns - kBlock;
  for (; x < columns; ++x) {
    running += lanes[x - last];
    destination[x] = static_cast<uint16_t>(DivideBelow2To32(divider, running));
  }
}

static inline uint32_t Lane0(__m128i v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }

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
      changes[p] = _mm_set1_epi32(static_cast<int32_t>(group.packedChanges[p]));
    }
    offset = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(group.Offset())));
  }

  // The pairs' changes for elements x to x + 7 modulo 2^32, in column order.
  void Sums(int32_t x, __m128i& low, __m128i& high) const {
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    low = offset;
    high = offset;
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const __m128i a =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first[p] + (x - 1))), flip);
      const __m128i b =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second[p] + (x - 1))), flip);
      low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), changes[p]));
      high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), changes[p]));
    }
  }

  const uint16_t* first[P];
  const uint16_t* second[P];
  __m128i changes[P];
  __m128i offset;
};

// A whole row from columns 1 on, for a list of P pairs: the changes go from
// the registers straight into quotients.
template <int P, typename Quotients>
static inline void FusedRow(const PairGroup& group, int32_t columns, __m128i carry, const Quotients& quotients,
                            uint16_t* destination, const Divider& divider) {
  const RegisterPairs<P> pairs(group);
  __m128i low, high;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    pairs.Sums(x, low, high);
    carry = OutputBlock(low, high, carry, quotients, destination + x);
  }
  if (x < columns) {
    // The last block ends at the last column and overlaps the one before.
    pairs.Sums(columns - kBlock, low, high);
    FinishRow(low, high, Lane0(carry), x, columns, destination, divider);
  }
}

// Adds P pairs' changes, modulo 2^32, to the row's changes, in column order
// (column x's at byte 4 * (x - 1)).
template <int P>
static inline void AddChanges32(const PairGroup& group, uint8_t* changes, int32_t columns) {
  const RegisterPairs<P> pairs(group);
  __m128i low, high;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    pairs.Sums(x, low, high);
    auto* at = reinterpret_cast<__m128i*>(changes + 4 * (x - 1));
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), low));
    _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), high));
  }
  if (x < columns) {
    // The last block ends at the last column and overlaps the one before;
    // its columns before x add 0.
    const int32_t last = columns - kBlock;
    pairs.Sums(last, low, high);
    const __m128i before = _mm_set1_epi32(x - last - 1);
    low = _mm_and_si128(low, _mm_cmpgt_epi32(_mm_setr_epi32(0, 1, 2, 3), before));
    high = _mm_and_si128(high, _mm_cmpgt_epi32(_mm_setr_epi32(4, 5, 6, 7), before));
    auto* at = reinterpret_cast<__m128i*>(changes + 4 * (last - 1));
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), low));
    _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), high));
  }
}

template <bool kBounded>
void Row32(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
           uint16_t* destination, const Row32Setup& setup) {
  const KernelDescriptor& kernel = *setup.kernel;
  const uint32_t firstSum = static_cast<uint32_t>(accumulator[0]);
  destination[0] = static_cast<uint16_t>(DivideBelow2To32(setup.divider, firstSum));
  const Quotients32<kBounded> quotients(setup);
  const __m128i carry = _mm_set1_epi32(static_cast<int32_t>(firstSum));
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
  __m128i running = carry;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    const auto* at = reinterpret_cast<const __m128i*>(changes + 4 * (x - 1));
    running = OutputBlock(_mm_loadu_si128(at), _mm_loadu_si128(at + 1), running, quotients, destination + x);
  }
  if (x < columns) {
    const auto* at = reinterpret_cast<const __m128i*>(changes + 4 * (columns - kBlock - 1));
    FinishRow(_mm_loadu_si128(at), _mm_loadu_si128(at + 1), Lane0(running), x, columns, destination,
              setup.divider);
  }
}

}  // namespace

void ConvolveRow32Sse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
                       uint16_t* destination, const Row32Setup& setup) {
  if (setup.bounded.magic != 0)
    Row32<true>(accumulator, window, sourceStride, columns, destination, setup);
  else
    Row32<false>(accumulator, window, sourceStride, columns, destination, setup);
}

void AddChangesSse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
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
    #pragma GCC unroll 4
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
      #pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const __m128i t = _mm_srli_epi64(_mm_mul_epu32(sums[k], magic), 32);
        q[k] = _mm_srl_epi64(_mm_add_epi64(t, _mm_srl_epi64(_mm_sub_epi64(sums[k], t), shift1)), shift2);
      }
      const __m128i words = _mm_packs_epi32(Low16Signed(LowHalves(q[0], q[1])), Low16Signed(LowHalves(q[2], q[3])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + x), words);
    } else {
      alignas(16) uint64_t lanes[kBlock];
      #pragma GCC unroll 4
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
