// Pieces of Convolve16 shared by its scalar, SSE2 and AVX2 paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convolve/kernel_descriptor.h"

namespace brisan::convolve16 {

// Widest strip: the accumulator holds one signed 64-bit element per column.
constexpr int32_t kStripColumns = 512;

// Exact unsigned division by a divisor fixed for the whole call, by a
// multiply and two shifts (Granlund and Montgomery, "Division by invariant
// integers using multiplication", figure 4.1):
//   l = ceil(log2 divisor), t = high half of n * magic,
//   q = (t + ((n - t) >> shift1)) >> shift2, shift1 = min(l, 1), shift2 = max(l - 1, 0).
// With the 64-bit magic the quotient equals n / divisor for every 64-bit n;
// with the 32-bit magic for every n below 2^32 (the SIMD paths' common case).
struct Divider {
  uint64_t magic64;
  uint32_t magic32;
  uint32_t shift1;
  uint32_t shift2;
};

// divisor must not be 0.
Divider MakeDivider(uint32_t divisor);

// Internal linkage: this header is also compiled with AVX2 enabled, and an
// out-of-line copy from that file must never serve the other paths.
static inline uint64_t Divide(const Divider& divider, uint64_t n) {
  const uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * divider.magic64) >> 64);
  return (t + ((n - t) >> divider.shift1)) >> divider.shift2;
}

// n must be below 2^32.
static inline uint64_t DivideBelow2To32(const Divider& divider, uint64_t n) {
  const uint64_t t = (n * divider.magic32) >> 32;
  return (t + ((n - t) >> divider.shift1)) >> divider.shift2;
}

// Division of dividends known not to exceed a bound below 2^32 by one
// multiply and one shift: q = (n * magic) >> shift, magic below 2^32 and
// shift from 32 to 63. With magic = ceil(2^shift / divisor) and
// e = magic * divisor - 2^shift (0 <= e < divisor), n * magic / 2^shift =
// n / divisor + n * e / (divisor * 2^shift), which keeps the quotient's
// integer part as long as n * e < 2^shift. magic 0: no such pair exists.
struct BoundedDivider {
  uint32_t magic;
  uint32_t shift;
};

BoundedDivider MakeBoundedDivider(uint32_t divisor, uint64_t bound);

static inline uint64_t DivideBelowBound(const BoundedDivider& divider, uint64_t n) {
  return (n * divider.magic) >> divider.shift;
}

// floor(divisor / 2) plus the weighted sum of the spans for the pixel whose
// window starts at `window`: element 0 of a row's accumulator.
uint64_t FirstPixelSum(const KernelDescriptor& kernel, const uint16_t* window, ptrdiff_t sourceStride);

// One code path's two passes over a row. AddChanges adds, for x from 1 to
// columns - 1, the change from pixel x - 1 to pixel x into accumulator[x]
// (modulo 2^64), reading the whole difference list. StoreQuotients writes
// destination pixel x = low 16 bits of (accumulator[0] + ... +
// accumulator[x]) / divisor for x from 0 to columns - 1.
using AddChangesFn = void (*)(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                              const KernelDescriptor& kernel, int32_t columns);
using StoreQuotientsFn = void (*)(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                                  const Divider& divider);

// True when every running sum of every row is known to lie below 2^32
// whatever the pixels: the spans lie within the kernel's columns, the
// difference list is consistent with the weights and spans (each row's
// entries are exactly its non-zero weight changes, each column once, at most
// 1024 columns), so that each running sum is the convolution itself, and
// floor(divisor / 2) + (sum of the weights in the spans) * 65535 < 2^32.
// Then the whole row can be computed modulo 2^32 with the same results.
// `bound` receives floor(divisor / 2) + (weight sum) * 65535.
bool RunningSumsFit32Bits(const KernelDescriptor& kernel, uint64_t& bound);
constexpr int32_t kMaxWidthFor32Bits = 1024;

// A whole row modulo 2^32, for kernels that pass RunningSumsFit32Bits and
// rows of more than 16 columns: accumulator[0] holds the first pixel's sum
// and the rest of the first `columns` elements is 0 (the fill); the rest of
// the accumulator's memory serves as the row's scratch.
struct Row32Setup {
  const KernelDescriptor* kernel;
  Divider divider;
  BoundedDivider bounded;  // for every running sum, when its magic is not 0
};
using ConvolveRow32Fn = void (*)(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                                 int32_t columns, uint16_t* destination, const Row32Setup& setup);
constexpr int32_t kMinColumnsFor32Bits = 17;
void ConvolveRow32Sse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
                       uint16_t* destination, const Row32Setup& setup);
void ConvolveRow32Avx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
                       uint16_t* destination, const Row32Setup& setup);

void AddChangesScalar(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                      const KernelDescriptor& kernel, int32_t columns);
void StoreQuotientsScalar(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                          const Divider& divider);

void AddChangesSse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                    const KernelDescriptor& kernel, int32_t columns);
void StoreQuotientsSse2(const int64_t* accumulator, uint16_t* destination, int32_t columns, const Divider& divider);

void AddChangesAvx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                    const KernelDescriptor& kernel, int32_t columns);
void StoreQuotientsAvx2(const int64_t* accumulator, uint16_t* destination, int32_t columns, const Divider& divider);

}  // namespace brisan::convolve16
