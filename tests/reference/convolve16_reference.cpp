/*
 * Convolves 16-bit samples with 8-bit weights in two ways that can be compared with each other.
 * One way sums the first pixel of a row in full and derives the pixels to its right by adding
 * changes from the kernel's difference list, so a row has to be finished from left to right. Wide
 * images are cut into strips, and each strip restarts with a full sum. The other way sums the
 * whole kernel for each pixel and does not read the difference list. Both start from half the
 * divisor to round to nearest, and both read source samples outside the rectangle where the kernel
 * overhangs it.
 */
#include "tests/reference/convolve16_reference.h"

#include <cstddef>
#include <cstring>

namespace brisan_reference {

namespace {

using brisan::KernelDescriptor;

// Also the accumulator's length. The 513 and the shift by 9 in Convolve16Reference are derived
// from it, so they must change together.
constexpr int32_t kStrip = 512;

// A negative change becomes its value modulo 2^64, so adding it still subtracts correctly, and
// wrapping is defined for unsigned sums.
uint64_t AsUnsigned(int64_t value) { return static_cast<uint64_t>(value); }

void Strip(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
           int32_t destinationRowBytes, const KernelDescriptor& kernel) {
  // Tested before the row and column counts, and it keeps a zero divisor away from the division
  // below.
  if (kernel.width <= 0 || kernel.height <= 0 || kernel.divisor == 0) {
    // The hand-off: the strip's rectangle, copied row by row.
    const auto* from = reinterpret_cast<const uint8_t*>(source);
    auto* to = reinterpret_cast<uint8_t*>(destination);
    for (int32_t y = 0; y < rows && columns > 0; ++y)
      std::memmove(to + int64_t{y} * destinationRowBytes, from + int64_t{y} * sourceRowBytes,
                   static_cast<size_t>(columns) * 2);
    return;
  }
  if (rows <= 0 || columns < 0) return;

  const ptrdiff_t sourceStride = sourceRowBytes >> 1;
  const ptrdiff_t destinationStride = destinationRowBytes >> 1;
  // The sample under the kernel's top left weight for the row's first pixel: one row up and one
  // column left for a 3 by 3 kernel.
  const uint16_t* window = source - (kernel.height >> 1) * sourceStride - (kernel.width >> 1);
  int64_t accumulator[kStrip];

  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) accumulator[x] = 0;

    // First pixel: the spans.
    uint64_t sum = kernel.divisor >> 1;
    for (int32_t r = 0; r < kernel.height; ++r) {
      // A span is half open: weights first to end - 1 count.
      const int32_t first = kernel.spans[2 * r];
      const int32_t end = kernel.spans[2 * r + 1];
      const uint8_t* weights = kernel.weights + int64_t{r} * kernel.weightRowBytes;
      const uint16_t* pixels = window + r * sourceStride;
      int32_t k = first;
      for (; k + 4 <= end; k += 4) {
        uint32_t word;
        std::memcpy(&word, weights + k, 4);
        // Four zero weights add nothing, so skipping them saves time without changing the sum.
        if (word == 0) continue;
        for (int i = 0; i < 4; ++i) sum += uint64_t{weights[k + i]} * pixels[k + i];
      }
      for (; k < end; ++k) sum += uint64_t{weights[k]} * pixels[k];
    }
    accumulator[0] = static_cast<int64_t>(sum);

    // Changes: the difference list, from its start.
    const int16_t* list = kernel.differences;
    // Each kernel row gives a count, then that many pairs of offset and change. Offsets are
    // relative to the previous pixel's window, hence the x - 1. For weights 1 2 1 the pairs would
    // be (0, -1), (1, -1), (2, 1), (3, 1).
    for (int32_t r = 0; r < kernel.height; ++r) {
      const int16_t count = *list++;
      const uint16_t* pixels = window + r * sourceStride;
      int32_t entry = 0;
      for (; entry + 2 <= count; entry += 2, list += 4) {
        const int16_t j0 = list[0], d0 = list[1], j1 = list[2], d1 = list[3];
        for (int32_t x = 1; x < columns; ++x)
          accumulator[x] = static_cast<int64_t>(AsUnsigned(accumulator[x]) +
                                                AsUnsigned(int64_t{d0} * pixels[j0 + x - 1]) +
                                                AsUnsigned(int64_t{d1} * pixels[j1 + x - 1]));
      }
      // An odd count leaves one pair; stepping past it puts the list on the next row's count.
      if (entry < count) {
        const int16_t j = list[0], d = list[1];
        for (int32_t x = 1; x < columns; ++x)
          accumulator[x] =
              static_cast<int64_t>(AsUnsigned(accumulator[x]) + AsUnsigned(int64_t{d} * pixels[j + x - 1]));
        list += 2;
      }
    }

    // Output: the running sum.
    uint64_t running = AsUnsigned(accumulator[0]);
    for (int32_t x = 0; x < columns; ++x) {
      destination[x] = static_cast<uint16_t>(running / kernel.divisor);
      // The guard stops the read at the last column, since with 512 columns the next element lies
      // past the accumulator.
      if (x + 1 < columns) running += AsUnsigned(accumulator[x + 1]);
    }

    window += sourceStride;
    destination += destinationStride;
  }
}

}  // namespace

void Convolve16Reference(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                         int32_t sourceRowBytes, int32_t destinationRowBytes, const KernelDescriptor& kernel) {
  if (columns > kStrip) {
    // Leaves 1 to 512 columns for the final call: 1024 columns give one strip here and 512 left,
    // 1025 give two and 1 left.
    const int32_t strips = ((columns - 513) >> 9) + 1;
    for (int32_t i = 0; i < strips; ++i)
      Strip(source + int64_t{kStrip} * i, destination + int64_t{kStrip} * i, rows, kStrip, sourceRowBytes,
            destinationRowBytes, kernel);
    source += int64_t{kStrip} * strips;
    destination += int64_t{kStrip} * strips;
    columns -= kStrip * strips;
  }
  Strip(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, kernel);
}

void Convolve16Direct(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                      int32_t sourceRowBytes, int32_t destinationRowBytes, const KernelDescriptor& kernel) {
  const ptrdiff_t sourceStride = sourceRowBytes >> 1;
  const ptrdiff_t destinationStride = destinationRowBytes >> 1;
  // An even size reaches further up and left: height 4 covers two rows above the pixel and one
  // below.
  const int32_t top = kernel.height >> 1, left = kernel.width >> 1;
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) {
      uint64_t sum = kernel.divisor >> 1;
      for (int32_t r = 0; r < kernel.height; ++r) {
        const int32_t first = kernel.spans[2 * r], end = kernel.spans[2 * r + 1];
        const uint8_t* weights = kernel.weights + int64_t{r} * kernel.weightRowBytes;
        const uint16_t* pixels = source + (y - top + r) * sourceStride + (x - left);
        for (int32_t k = 0; k < kernel.width; ++k) {
          const uint64_t weight = (k >= first && k < end) ? weights[k] : 0;
          sum += weight * pixels[k];
        }
      }
      destination[y * destinationStride + x] = static_cast<uint16_t>(sum / kernel.divisor);
    }
  }
}

}  // namespace brisan_reference
