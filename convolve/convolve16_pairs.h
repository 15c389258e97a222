// The difference list regrouped for the SIMD change loops.
//
// The SIMD paths multiply pixels by changes with a 16-bit multiply that adds
// pairs of products into 32-bit lanes. Pixels are unsigned 16-bit, so they
// enter it offset by 32768, as q = p - 32768 (the pixel with its top bit
// flipped, read as signed), and d * p = d * q + 32768 * d. A group of entries
// whose changes have absolute values summing to at most 65535 keeps every
// 32-bit lane exact, because |q| <= 32768 and 32768 * 65535 < 2^31. Each
// group's 32-bit sums are then widened, given back 32768 times the group's
// sum of changes, and added into the 64-bit accumulator, so the result is
// the same as adding one product at a time.
//
// Everything here has internal linkage: the header is compiled both with and
// without AVX2, and one file's copy must never serve the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convolve/kernel_descriptor.h"

namespace brisan::convolve16 {
namespace {

struct PairGroup {
  static constexpr int kMaxPairs = 32;
  // Sum of |change| that keeps a group's 32-bit sums exact.
  static constexpr int32_t kExactBudget = 65535;
  // For sums wanted only modulo 2^32: no limit but the group's size
  // (at most 64 entries of at most 32768 each).
  static constexpr int32_t kNoBudget = 0x7FFFFFFF;

  // For pair p and change element x (1 to columns - 1), the two pixels are
  // first[p][x - 1] and second[p][x - 1].
  const uint16_t* first[kMaxPairs];
  const uint16_t* second[kMaxPairs];
  int16_t firstChange[kMaxPairs];
  int16_t secondChange[kMaxPairs];
  // The two changes as the multiply takes them: first in the low 16 bits.
  uint32_t packedChanges[kMaxPairs];
  int pairs;
  int32_t budget;         // sum of |change| so far
  int64_t changeSum;      // sum of the changes
  bool pending;           // first[pairs] holds an entry waiting for a partner

  void Clear() {
    pairs = 0;
    budget = 0;
    changeSum = 0;
    pending = false;
  }
  // 32768 times the group's sum of changes: what the offset pixels leave out.
  int64_t Offset() const { return changeSum * 32768; }

  // Room for one more entry, within `limit` for the sum of |change| and
  // `maxPairs` (at most kMaxPairs) for the pairs.
  bool Fits(int32_t size, int32_t limit, int maxPairs) const {
    return budget <= limit - size && (pending || pairs < maxPairs);
  }

  void Add(const uint16_t* pixels, int16_t change, int32_t size) {
    const int p = pairs;
    if (!pending) {
      first[p] = pixels;
      firstChange[p] = change;
      pending = true;
    } else {
      second[p] = pixels;
      secondChange[p] = change;
      packedChanges[p] = static_cast<uint32_t>(static_cast<uint16_t>(firstChange[p])) |
                         (static_cast<uint32_t>(static_cast<uint16_t>(change)) << 16);
      pairs = p + 1;
      pending = false;
    }
    budget += size;
    changeSum += change;
  }

  // Pairs an entry left without a partner with itself at a change of 0.
  void Seal() {
    if (!pending) return;
    const int p = pairs;
    second[p] = first[p];
    secondChange[p] = 0;
    packedChanges[p] = static_cast<uint16_t>(firstChange[p]);
    pairs = p + 1;
    pending = false;
  }
};

// Calls add(pixels, change, |change|) for every entry of the difference list
// with a non-zero change, in list order, reading the list as the scalar
// change loop reads it; `pixels` is where the entry's pixel for element 1 is.
template <typename Add>
static inline void ForEachEntry(const KernelDescriptor& kernel, const uint16_t* window, ptrdiff_t sourceStride,
                                Add&& add) {
  const int16_t* list = kernel.differences;
  for (int32_t r = 0; r < kernel.height; ++r) {
    const int32_t count = *list++;
    if (count <= 0) continue;
    const uint16_t* row = window + r * sourceStride;
    for (int32_t entry = 0; entry < count; ++entry, list += 2) {
      const int16_t change = list[1];
      if (change == 0) continue;
      add(row + list[0], change, change < 0 ? -int32_t{change} : int32_t{change});
    }
  }
}

// Calls run(group) for groups that together hold every entry of the
// difference list with a non-zero change; no group's sum of |change|
// exceeds `budget`, nor its pairs `maxPairs`.
template <typename Run>
static inline void ForEachPairGroup(const KernelDescriptor& kernel, const uint16_t* window, ptrdiff_t sourceStride,
                                    int32_t budget, int maxPairs, PairGroup& group, Run&& run) {
  group.Clear();
  ForEachEntry(kernel, window, sourceStride, [&](const uint16_t* pixels, int16_t change, int32_t size) {
    if (!group.Fits(size, budget, maxPairs)) {
      group.Seal();
      run(static_cast<const PairGroup&>(group));
      group.Clear();
    }
    group.Add(pixels, change, size);
  });
  group.Seal();
  if (group.pairs > 0) run(static_cast<const PairGroup&>(group));
}

// Every entry in one group, for lists of at most 2 * kMaxPairs entries; no
// limit on the sum of |change| (for sums wanted modulo 2^32).
static inline void CollectPairs(const KernelDescriptor& kernel, const uint16_t* window, ptrdiff_t sourceStride,
                                PairGroup& group) {
  group.Clear();
  ForEachEntry(kernel, window, sourceStride,
               [&](const uint16_t* pixels, int16_t change, int32_t size) { group.Add(pixels, change, size); });
  group.Seal();
}

// Entries of the difference list (counts of 0 or below count none).
static inline int64_t ListEntries(const KernelDescriptor& kernel) {
  int64_t entries = 0;
  const int16_t* list = kernel.differences;
  for (int32_t r = 0; r < kernel.height; ++r) {
    const int32_t count = *list++;
    if (count > 0) {
      entries += count;
      list += 2 * count;
    }
  }
  return entries;
}

// The group's changes for elements `begin` to `end` - 1, one at a time with
// the unsigned pixels: for rows too narrow for a vector.
static inline void AddGroupScalar(const PairGroup& group, int64_t* accumulator, int32_t begin, int32_t end) {
  for (int p = 0; p < group.pairs; ++p) {
    const int64_t change0 = group.firstChange[p], change1 = group.secondChange[p];
    const uint16_t* pixels0 = group.first[p];
    const uint16_t* pixels1 = group.second[p];
    for (int32_t x = begin; x < end; ++x)
      accumulator[x] = static_cast<int64_t>(static_cast<uint64_t>(accumulator[x]) +
                                            static_cast<uint64_t>(change0 * pixels0[x - 1] + change1 * pixels1[x - 1]));
  }
}

}  // namespace
}  // namespace brisan::convolve16
