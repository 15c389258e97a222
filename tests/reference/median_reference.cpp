/*
 * Finds the median of a square window around each pixel by counting its values in a histogram. The
 * histogram is filled afresh at the start of a row, then slides right by dropping one column and
 * adding the next. The 8-bit and 16-bit entry points share this path and differ in bin counts and
 * in how a sample is read. Windows reach beyond the rectangle by the radius, and later windows
 * read the source again, so the output must not overwrite it.
 */
#include "tests/reference/median_reference.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace brisan_reference {

namespace {

// Fine bins, one per value; coarse bins, one per group of 1 << groupShift
// values. Counters are as wide as the window's size needs: 16 bits up to
// radius 127, 32 bits up to radius 32767, 64 bits beyond.
template <typename Counter>
struct TwoLevelHistogram {
  // The last group may be partial: 32769 bins with a shift of 7 give 257 groups, the last holding
  // just the value 32768.
  TwoLevelHistogram(int fineBins, int groupShift)
      : fine(fineBins), coarse(((fineBins - 1) >> groupShift) + 1), shift(groupShift) {}

  void Clear() {
    std::fill(fine.begin(), fine.end(), Counter{0});
    std::fill(coarse.begin(), coarse.end(), Counter{0});
  }
  // Both levels have to change together, because Select trusts a group's count to equal the sum of
  // its fine bins.
  void Add(unsigned value) {
    ++fine[value];
    ++coarse[value >> shift];
  }
  void Remove(unsigned value) {
    --fine[value];
    --coarse[value >> shift];
  }
  // The smallest value v with more than `rank` values of the window <= v.
  unsigned Select(uint64_t rank) const {
    // The rank must be below the number of values held, or the search runs off the bins. With four
    // 10s, five 200s, rank 4 and a shift of 4, group 0 takes 4 and leaves 0, group 12 stops the
    // first loop at 192, and the second stops at 200.
    uint64_t h = rank;
    size_t j = 0;
    while (coarse[j] <= h) {
      h -= coarse[j];
      ++j;
    }
    j <<= shift;
    while (fine[j] <= h) {
      h -= fine[j];
      ++j;
    }
    return static_cast<unsigned>(j);
  }

  std::vector<Counter> fine;
  std::vector<Counter> coarse;
  int shift;
};

template <typename Counter, typename Pixel, typename ReadValue>
void SlidingMedian(const Pixel* source, Pixel* destination, int64_t rows, int64_t columns, int64_t sourceStride,
                   int64_t destinationStride, int64_t r, int fineBins, int groupShift, ReadValue read) {
  const uint64_t side = 2 * static_cast<uint64_t>(r) + 1;
  // The side is odd, so this is the exact middle: 9 values give rank 4, the fifth smallest.
  const uint64_t rank = (side * side) >> 1;
  TwoLevelHistogram<Counter> histogram(fineBins, groupShift);
  auto at = [&](int64_t y, int64_t x) { return read(source[y * sourceStride + x]); };
  for (int64_t y = 0; y < rows; ++y) {
    histogram.Clear();
    for (int64_t wy = y - r; wy <= y + r; ++wy)
      for (int64_t wx = -r; wx <= r; ++wx) histogram.Add(at(wy, wx));
    Pixel* out = destination + y * destinationStride;
    for (int64_t x = 0; x + 1 < columns; ++x) {
      out[x] = static_cast<Pixel>(histogram.Select(rank));
      for (int64_t wy = y - r; wy <= y + r; ++wy) histogram.Remove(at(wy, x - r));
      for (int64_t wy = y - r; wy <= y + r; ++wy) histogram.Add(at(wy, x + r + 1));
    }
    // Kept out of the loop so that the window does not slide once more and read a column that no
    // pixel needs.
    out[columns - 1] = static_cast<Pixel>(histogram.Select(rank));
  }
}

template <typename Pixel, typename ReadValue>
void Median(const Pixel* source, Pixel* destination, int32_t rows, int32_t columns, int64_t sourceStride,
            int64_t destinationStride, int32_t radius, int fineBins, int groupShift, ReadValue read) {
  const int64_t r = std::max(radius, 0);
  // One bin may have to hold the whole window: radius 127 gives 255 * 255 = 65025, which fits 16
  // bits, while radius 128 gives 66049.
  if (r <= 127)
    SlidingMedian<uint16_t>(source, destination, rows, columns, sourceStride, destinationStride, r, fineBins,
                            groupShift, read);
  else if (r <= 32767)
    SlidingMedian<uint32_t>(source, destination, rows, columns, sourceStride, destinationStride, r, fineBins,
                            groupShift, read);
  else
    SlidingMedian<uint64_t>(source, destination, rows, columns, sourceStride, destinationStride, r, fineBins,
                            groupShift, read);
}

}  // namespace

void Median8Reference(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns,
                      int32_t sourceRowBytes, int32_t destinationRowBytes, int32_t radius) {
  Median(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, radius, 256, 4,
         [](uint8_t v) { return unsigned{v}; });
}

void Median16Reference(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                       int32_t sourceRowBytes, int32_t destinationRowBytes, int32_t radius) {
  Median(source, destination, rows, columns, sourceRowBytes >> 1, destinationRowBytes >> 1, radius, 32769, 7,
         [](uint16_t v) { return std::min(unsigned{v}, 32768u); });
}

}  // namespace brisan_reference
