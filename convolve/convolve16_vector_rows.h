// Convolve16's change loop and quotients with vectors, written once over a
// small struct of vector operations (Ops) per instruction set. A block is
// the columns one vector holds as 16-bit pixels (Ops::kBlock); the change
// loop multiplies pixels by changes in pairs into 32-bit lanes (see
// convolve16_pairs.h), and the quotient loops turn running sums into pixels
// a block at a time.
//
// Ops provides, beside lane-by-lane arithmetic named after the intrinsics it
// stands for (Add32, Sub64, Madd16, UnpackLo16, MulEvenU32, ...):
//   Vector, kBlock       the vector type and its 16-bit lanes
//   Widen                a block's 32-bit sums (in Sums' layout) as four
//                        vectors of 64-bit sums in column order
//   ToColumnOrder        a block's 32-bit sums from Sums' layout into column
//                        order (SSE2: already so)
//   Columns(c)           the 32-bit lanes c, c + 1, ... of one vector
//   PrefixAcrossGroups   the step of a block's prefix sum across its groups
//                        of eight columns (SSE2: none)
//   PackLow16            the low 16 bits of two vectors of 32-bit lanes
//   EvenOdd(a, b)        the low halves of a's 64-bit lanes (whose high
//                        halves are 0) with the high halves of b's
//   PrefixSums64, LastLane64, HighHalvesZero, PackQuotients64
//                        the pieces of the 64-bit quotient loop
//
// Included by the SSE2 and AVX2 files; internal linkage, so that no copy
// compiled with AVX2 can serve another path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convolve/convolve16_internal.h"
#include "convolve/convolve16_pairs.h"

namespace brisan::convolve16 {
namespace {

// Adds one pair's products for one block to `low` and `high`, in the
// layout of Sums below: the pixels at `first` and `second`, offset by 32768,
// times the pair's two changes, packed as the multiply takes them.
template <typename Ops, typename Vector = typename Ops::Vector>
inline void AddPairSums(const uint16_t* first, const uint16_t* second, Vector changes, Vector& low, Vector& high) {
  const Vector flip = Ops::Words(static_cast<int16_t>(0x8000));
  const Vector a = Ops::Xor(Ops::Load(first), flip);
  const Vector b = Ops::Xor(Ops::Load(second), flip);
  low = Ops::Add32(low, Ops::Madd16(Ops::UnpackLo16(a, b), changes));
  high = Ops::Add32(high, Ops::Madd16(Ops::UnpackHi16(a, b), changes));
}

// The group's 32-bit sums for the block of elements from x, with the pixels
// offset: SSE2's `low` holds elements x..x+3 and `high` x+4..x+7; AVX2's
// `low` x..x+3 and x+8..x+11, `high` x+4..x+7 and x+12..x+15 (Sums' layout).
template <typename Ops, typename Vector = typename Ops::Vector>
inline void GroupSums(const PairGroup& group, int32_t x, Vector& low, Vector& high) {
  low = Ops::Zero();
  high = Ops::Zero();
  for (int p = 0; p < group.pairs; ++p)
    AddPairSums<Ops>(group.first[p] + (x - 1), group.second[p] + (x - 1),
                     Ops::Doublewords(static_cast<int32_t>(group.packedChanges[p])), low, high);
}

// The group's changes for the block of elements from x, as four vectors of
// 64-bit sums in column order.
template <typename Ops, typename Vector = typename Ops::Vector>
inline void GroupBlock(const PairGroup& group, int32_t x, Vector out[4]) {
  Vector low, high;
  GroupSums<Ops>(group, x, low, high);
  const Vector offset = Ops::Quadwords(group.Offset());
  Ops::Widen(low, high, out);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) out[k] = Ops::Add64(out[k], offset);
}

template <typename Ops, typename Vector = typename Ops::Vector>
inline void AddGroup(const PairGroup& group, int64_t* accumulator, int32_t columns) {
  constexpr int32_t kBlock = Ops::kBlock, kQuadwords = kBlock / 4;
  Vector sums[4];
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    GroupBlock<Ops>(group, x, sums);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      int64_t* element = accumulator + x + kQuadwords * k;
      Ops::Store(element, Ops::Add64(Ops::Load(element), sums[k]));
    }
  }
  if (x < columns) {
    // The last block ends at the last element and overlaps the one before;
    // only its new elements are added.
    const int32_t last = columns - kBlock;
    GroupBlock<Ops>(group, last, sums);
    alignas(sizeof(Vector)) int64_t lanes[kBlock];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) Ops::StoreAligned(lanes + kQuadwords * k, sums[k]);
    for (; x < columns; ++x)
      accumulator[x] =
          static_cast<int64_t>(static_cast<uint64_t>(accumulator[x]) + static_cast<uint64_t>(lanes[x - last]));
  }
}

// Running sums below 2^32 divided a vector at a time, even lanes and odd
// lanes multiplied separately.
template <typename Ops, bool kBounded>
struct Quotients32 {
  using Vector = typename Ops::Vector;
  explicit Quotients32(const Row32Setup& setup)
      : magic(Ops::Doublewords(static_cast<int32_t>(kBounded ? setup.bounded.magic : setup.divider.magic32))),
        shift1(Ops::ShiftCount(static_cast<int>(kBounded ? setup.bounded.shift : setup.divider.shift1))),
        shift2(Ops::ShiftCount(static_cast<int>(kBounded ? setup.bounded.shift - 32 : setup.divider.shift2))) {}

  Vector operator()(Vector n) const {
    const Vector evenProducts = Ops::MulEvenU32(n, magic);
    const Vector oddProducts = Ops::MulEvenU32(Ops::HighToLow32(n), magic);
    if constexpr (kBounded) {
      // (n * magic) >> shift: the even quotients in the low halves, the odd
      // ones, shifted 32 less, in the high halves.
      return Ops::EvenOdd(Ops::ShiftRight64(evenProducts, shift1), Ops::ShiftRight64(oddProducts, shift2));
    }
    const Vector t = Ops::EvenOdd(Ops::HighToLow32(evenProducts), oddProducts);
    return Ops::ShiftRight32(Ops::Add32(t, Ops::ShiftRight32(Ops::Sub32(n, t), shift1)), shift2);
  }

  Vector magic;
  typename Ops::Count shift1, shift2;  // bounded: the shift, and the shift - 32
};

// The changes of a block of columns from x in, laid out as Sums lays them
// out, with `carry` the running sum before column x in every lane; their
// pixels out at `destination`. Returns the running sum after the block.
template <typename Ops, typename Quotients, typename Vector = typename Ops::Vector>
inline Vector OutputBlock(Vector low, Vector high, Vector carry, const Quotients& quotients, uint16_t* destination) {
  // Prefix sums within each group of four columns...
  low = Ops::Add32(low, Ops::template ShiftBytesLeft<4>(low));
  high = Ops::Add32(high, Ops::template ShiftBytesLeft<4>(high));
  low = Ops::Add32(low, Ops::template ShiftBytesLeft<8>(low));
  high = Ops::Add32(high, Ops::template ShiftBytesLeft<8>(high));
  // ...then of eight (columns 4-7 after 0-3)...
  high = Ops::Add32(high, Ops::LastOfFour(low));
  // ...then across the groups of eight; `total` is the block's sum.
  const Vector total = Ops::PrefixAcrossGroups(low, high);
  const Vector q0 = quotients(Ops::Add32(low, carry));
  const Vector q1 = quotients(Ops::Add32(high, carry));
  Ops::Store(destination, Ops::PackLow16(q0, q1));
  return Ops::Add32(carry, total);
}

// Columns x to columns - 1, one at a time, from the changes of the last
// block (columns columns - kBlock to columns - 1, in column order) and the
// running sum before x.
template <typename Ops, typename Vector = typename Ops::Vector>
inline void FinishRow(Vector first, Vector second, uint32_t running, int32_t x, int32_t columns,
                      uint16_t* destination, const Divider& divider) {
  constexpr int32_t kBlock = Ops::kBlock;
  alignas(sizeof(Vector)) uint32_t lanes[kBlock];
  Ops::StoreAligned(lanes, first);
  Ops::StoreAligned(lanes + kBlock / 2, second);
  const int32_t last = columns - kBlock;
  for (; x < columns; ++x) {
    running += lanes[x - last];
    destination[x] = static_cast<uint16_t>(DivideBelow2To32(divider, running));
  }
}

// Pairs whose pointers and changes are copied into registers for a loop
// over the row's blocks: the loop then loads nothing but pixels, and no load
// of it can wait on a destination store to an address that matches in its
// low 12 bits.
constexpr int kRegisterPairs = 4;

template <typename Ops, int P>
struct RegisterPairs {
  using Vector = typename Ops::Vector;
  explicit RegisterPairs(const PairGroup& group) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      first[p] = group.first[p];
      second[p] = group.second[p];
      changes[p] = Ops::Doublewords(static_cast<int32_t>(group.packedChanges[p]));
    }
    offset = Ops::Doublewords(static_cast<int32_t>(static_cast<uint32_t>(group.Offset())));
  }

  // The pairs' changes for the block of elements from x modulo 2^32, laid
  // out as GroupSums lays them out.
  void Sums(int32_t x, Vector& low, Vector& high) const {
    low = offset;
    high = offset;
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) AddPairSums<Ops>(first[p] + (x - 1), second[p] + (x - 1), changes[p], low, high);
  }

  const uint16_t* first[P];
  const uint16_t* second[P];
  Vector changes[P];
  Vector offset;
};

// Calls block(x, low, high) for every whole block of the row from column 1
// on, with the pairs' sums for the block from column x in Sums' layout;
// then, when columns remain, last(x, first, second) with the sums of the
// block that ends at the last column (and overlaps the one before) in
// column order, x being the first column not yet done. Always inlined, so
// that the loop is compiled inside each caller as if written there.
template <typename Ops, int P, typename Block, typename Last>
[[gnu::always_inline]] inline void ForEachBlock(const PairGroup& group, int32_t columns, Block&& block, Last&& last) {
  using Vector = typename Ops::Vector;
  constexpr int32_t kBlock = Ops::kBlock;
  const RegisterPairs<Ops, P> pairs(group);
  Vector low, high;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    pairs.Sums(x, low, high);
    block(x, low, high);
  }
  if (x < columns) {
    Vector first, second;
    pairs.Sums(columns - kBlock, low, high);
    Ops::ToColumnOrder(low, high, first, second);
    last(x, first, second);
  }
}

// A whole row from columns 1 on, for a list of P pairs: the changes go from
// the registers straight into quotients.
template <typename Ops, int P, typename Quotients, typename Vector = typename Ops::Vector>
inline void FusedRow(const PairGroup& group, int32_t columns, Vector carry, const Quotients& quotients,
                     uint16_t* destination, const Divider& divider) {
  ForEachBlock<Ops, P>(
      group, columns,
      [&](int32_t x, Vector low, Vector high) {
        carry = OutputBlock<Ops>(low, high, carry, quotients, destination + x);
      },
      [&](int32_t x, Vector first, Vector second) {
        FinishRow<Ops>(first, second, Ops::Lane0(carry), x, columns, destination, divider);
      });
}

// Adds a block's changes, modulo 2^32, to the row's changes at `at`.
template <typename Ops, typename Vector = typename Ops::Vector>
inline void AddToChanges(uint8_t* at, Vector first, Vector second) {
  auto* vectors = reinterpret_cast<Vector*>(at);
  Ops::Store(vectors, Ops::Add32(Ops::Load(vectors), first));
  Ops::Store(vectors + 1, Ops::Add32(Ops::Load(vectors + 1), second));
}

// Adds P pairs' changes, modulo 2^32, to the row's changes: 4 * kBlock
// bytes a block of columns in Sums' layout at byte 4 * (x - 1) for the block
// from column x, and the columns after the last whole block one by one in
// column order at 4 * (x - 1).
template <typename Ops, int P>
inline void AddChanges32(const PairGroup& group, uint8_t* changes, int32_t columns) {
  using Vector = typename Ops::Vector;
  ForEachBlock<Ops, P>(
      group, columns, [&](int32_t x, Vector low, Vector high) { AddToChanges<Ops>(changes + 4 * (x - 1), low, high); },
      [&](int32_t x, Vector first, Vector second) {
        // The columns of the last block before x add 0.
        const int32_t last = columns - Ops::kBlock;
        const Vector before = Ops::Doublewords(x - last - 1);
        first = Ops::And(first, Ops::CmpGt32(Ops::Columns(0), before));
        second = Ops::And(second, Ops::CmpGt32(Ops::Columns(Ops::kBlock / 2), before));
        AddToChanges<Ops>(changes + 4 * (last - 1), first, second);
      });
}

template <typename Ops, bool kBounded>
void Row32(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
           uint16_t* destination, const Row32Setup& setup) {
  using Vector = typename Ops::Vector;
  constexpr int32_t kBlock = Ops::kBlock;
  const KernelDescriptor& kernel = *setup.kernel;
  const uint32_t firstSum = static_cast<uint32_t>(accumulator[0]);
  destination[0] = static_cast<uint16_t>(DivideBelow2To32(setup.divider, firstSum));
  const Quotients32<Ops, kBounded> quotients(setup);
  const Vector carry = Ops::Doublewords(static_cast<int32_t>(firstSum));
  PairGroup group;

  if (ListEntries(kernel) <= 2 * kRegisterPairs) {
    CollectPairs(kernel, window, sourceStride, group);
    switch (group.pairs) {
      case 0:
        for (int32_t x = 1; x < columns; ++x) destination[x] = destination[0];  // every change is 0
        break;
      case 1: FusedRow<Ops, 1>(group, columns, carry, quotients, destination, setup.divider); break;
      case 2: FusedRow<Ops, 2>(group, columns, carry, quotients, destination, setup.divider); break;
      case 3: FusedRow<Ops, 3>(group, columns, carry, quotients, destination, setup.divider); break;
      default: FusedRow<Ops, 4>(group, columns, carry, quotients, destination, setup.divider); break;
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
                       case 1: AddChanges32<Ops, 1>(g, changes, columns); break;
                       case 2: AddChanges32<Ops, 2>(g, changes, columns); break;
                       case 3: AddChanges32<Ops, 3>(g, changes, columns); break;
                       default: AddChanges32<Ops, 4>(g, changes, columns); break;
                     }
                   });
  Vector running = carry;
  int32_t x = 1;
  for (; x + kBlock <= columns; x += kBlock) {
    const auto* at = reinterpret_cast<const Vector*>(changes + 4 * (x - 1));
    running = OutputBlock<Ops>(Ops::Load(at), Ops::Load(at + 1), running, quotients, destination + x);
  }
  if (x < columns) {
    const auto* at = reinterpret_cast<const Vector*>(changes + 4 * (columns - kBlock - 1));
    FinishRow<Ops>(Ops::Load(at), Ops::Load(at + 1), Ops::Lane0(running), x, columns, destination, setup.divider);
  }
}

// The entry points of one instruction set's file (see convolve16_internal.h).
template <typename Ops>
inline void VectorConvolveRow32(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                                int32_t columns, uint16_t* destination, const Row32Setup& setup) {
  if (setup.bounded.magic != 0)
    Row32<Ops, true>(accumulator, window, sourceStride, columns, destination, setup);
  else
    Row32<Ops, false>(accumulator, window, sourceStride, columns, destination, setup);
}

template <typename Ops>
inline void VectorAddChanges(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                             const KernelDescriptor& kernel, int32_t columns) {
  PairGroup group;
  if (columns - 1 < Ops::kBlock) {
    ForEachPairGroup(kernel, window, sourceStride, PairGroup::kExactBudget, PairGroup::kMaxPairs, group,
                     [&](const PairGroup& g) { AddGroupScalar(g, accumulator, 1, columns); });
    return;
  }
  ForEachPairGroup(kernel, window, sourceStride, PairGroup::kExactBudget, PairGroup::kMaxPairs, group,
                   [&](const PairGroup& g) { AddGroup<Ops>(g, accumulator, columns); });
}

template <typename Ops>
inline void VectorStoreQuotients(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                                 const Divider& divider) {
  using Vector = typename Ops::Vector;
  constexpr int32_t kBlock = Ops::kBlock, kQuadwords = kBlock / 4;
  const Vector magic = Ops::Quadwords(divider.magic32);
  const auto shift1 = Ops::ShiftCount(static_cast<int>(divider.shift1));
  const auto shift2 = Ops::ShiftCount(static_cast<int>(divider.shift2));

  // Every lane: the sum of the elements before column x.
  Vector carry = Ops::Zero();
  int32_t x = 0;
  for (; x + kBlock <= columns; x += kBlock) {
    Vector sums[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) sums[k] = Ops::PrefixSums64(Ops::Load(accumulator + x + kQuadwords * k));
    const Vector before1 = Ops::LastLane64(sums[0]);
    const Vector before2 = Ops::Add64(before1, Ops::LastLane64(sums[1]));
    const Vector before3 = Ops::Add64(before2, Ops::LastLane64(sums[2]));
    const Vector total = Ops::Add64(before3, Ops::LastLane64(sums[3]));
    sums[0] = Ops::Add64(sums[0], carry);
    sums[1] = Ops::Add64(sums[1], Ops::Add64(carry, before1));
    sums[2] = Ops::Add64(sums[2], Ops::Add64(carry, before2));
    sums[3] = Ops::Add64(sums[3], Ops::Add64(carry, before3));
    carry = Ops::Add64(carry, total);

    const Vector any = Ops::Or(Ops::Or(sums[0], sums[1]), Ops::Or(sums[2], sums[3]));
    if (Ops::HighHalvesZero(any)) {
      // Every running sum is below 2^32: the 32-bit magic, a vector at a time.
      Vector q[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const Vector t = Ops::HighToLow32(Ops::MulEvenU32(sums[k], magic));
        q[k] = Ops::ShiftRight64(Ops::Add64(t, Ops::ShiftRight64(Ops::Sub64(sums[k], t), shift1)), shift2);
      }
      Ops::Store(destination + x, Ops::PackQuotients64(q));
    } else {
      alignas(sizeof(Vector)) uint64_t lanes[kBlock];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) Ops::StoreAligned(lanes + kQuadwords * k, sums[k]);
      for (int i = 0; i < kBlock; ++i) destination[x + i] = static_cast<uint16_t>(Divide(divider, lanes[i]));
    }
  }
  uint64_t running = Ops::Lane0Of64(carry);
  for (; x < columns; ++x) {
    running += static_cast<uint64_t>(accumulator[x]);
    destination[x] = static_cast<uint16_t>(Divide(divider, running));
  }
}

}  // namespace
}  // namespace brisan::convolve16
