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

#include "convolve/convolve16.h"

namespace brisan::convolve16 {
namespace {

struct PairGroup {
  static constexpr int kMaxPairs = 16;
  static constexpr int32_t kChangeBudget = 65535;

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
};

// Calls run(group) for groups that together hold every entry of the
// difference list with a non-zero change, reading the list as the scalar
// change loop reads it. An entry without a partner is paired with itself at
// a change of 0.
template <typename Run>
static inline void ForEachPairGroup(const KernelDescriptor& kernel, const uint16_t* window, ptrdiff_t sourceStride,
                                    PairGroup& group, Run&& run) {
  group.Clear();
  auto close = [&]() {
    if (group.pending) {
      const int p = group.pairs;
      group.second[p] = group.first[p];
      group.secondChange[p] = 0;
      group.packedChanges[p] = static_cast<uint16_t>(group.firstChange[p]);
      group.pairs = p + 1;
      group.pending = false;
    }
    if (group.pairs > 0) run(group);
    group.Clear();
  };
  const int16_t* list = kernel.differences;
  for (int32_t r = 0; r < kernel.height; ++r) {
    const int32_t count = *list++;
    if (count <= 0) continue;
    const uint16_t* row = window + r * sourceStride;
    for (int32_t entry = 0; entry < count; ++entry, list += 2) {
      const int16_t change = list[1];
      if (change == 0) continue;
      const int32_t size = change < 0 ? -int32_t{change} : int32_t{change};
      if (group.budget + size > PairGroup::kChangeBudget || (!group.pending && group.pairs == PairGroup::kMaxPairs))
        close();
      const uint16_t* pixels = row + list[0];
      const int p = group.pairs;
      if (!group.pending) {
        group.first[p] = pixels;
        group.firstChange[p] = change;
        group.pending = true;
      } else {
        group.second[p] = pixels;
        group.secondChange[p] = change;
        group.packedChanges[p] =
            static_cast<uint32_t>(static_cast<uint16_t>(group.firstChange[p])) |
            (static_cast<uint32_t>(static_cast<uint16_t>(change)) << 16);
        group.pairs = p + 1;
        group.pending = false;
      }
      group.budget += size;
      group.changeSum += change;
    }
  }
  close();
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
