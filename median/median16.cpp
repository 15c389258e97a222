// Median16 and its wide worker Median16Wide.
#include "cpu/code_path.h"
#include "median/median.h"
#include "median/median_paths.h"
#include "median/median_window.h"

namespace brisan {

namespace {

using median::kMax16;
using median::MedianCall;
using median::MedianWindow;
using median::Plane;
using median::PlaneOf;
using median::TwoLevelHistogram;
using median::ValueOf;

// Computes square-window medians of 16-bit planes without vector code, and hands a call to the
// vector paths first. A vector path reports whether it did the work; on false the call falls
// through to a histogram that slides along each row, losing one window column and gaining the
// next. The radius picks the counter width, since a single value may fill the whole window: 16
// bits, then 32, then the mixed counters of HugeWindowHistogram16.
constexpr unsigned kFineBins16 = kMax16 + 1;
constexpr int kGroupShift16 = 7;

// Counter must hold (2r + 1)^2, the count reached when the whole window has one value.
template <typename Counter>
void PlainMedian16(const MedianCall<uint16_t>& call, const MedianWindow& window) {
  TwoLevelHistogram<Counter, kFineBins16, kGroupShift16> histogram;
  median::SlidingHistogramMedian(histogram, PlaneOf(call.source, call.sourceRowBytes),
                                 PlaneOf(call.destination, call.destinationRowBytes), call.rows, call.columns, window);
}

// From radius 32768 a window holds more than 2^32 values, and 64-bit fine
// counters would not fit the stack. The coarse counters are 64-bit and
// exact; the fine counters are 32-bit and count modulo 2^32, which is exact
// for every group holding fewer than 2^32 of the window's values. For a
// group holding more, Select counts that group's values in the window anew.
struct HugeWindowHistogram16 {
  static constexpr unsigned kCoarseBins = (kMax16 >> kGroupShift16) + 1;
  uint32_t fine[kFineBins16];
  uint64_t coarse[kCoarseBins];

  // Needed before the first Add, as the arrays have no initializers.
  void Clear() {
    for (uint32_t& c : fine) c = 0;
    for (uint64_t& c : coarse) c = 0;
  }
  void Add(unsigned v) {
    ++fine[v];
    ++coarse[v >> kGroupShift16];
  }
  // Takes out only values added earlier; a fine counter that wrapped on the way up wraps back on
  // the way down.
  void Remove(unsigned v) {
    --fine[v];
    --coarse[v >> kGroupShift16];
  }
  // The rank counts from 0 and must be below the number of values held, because the loops have no
  // other bound. With group counts 3 and 5, rank 4 passes the first group and leaves h = 1 in the
  // second. y, x and r must describe the window the histogram holds now, or the recount would
  // disagree with the coarse counts.
  unsigned Select(uint64_t rank, Plane<const uint16_t> source, int64_t y, int64_t x, int64_t r) const {
    uint64_t h = rank;
    unsigned j = 0;
    while (coarse[j] <= h) {
      h -= coarse[j];
      ++j;
    }
    // No fine counter exceeds its group's total, so none has wrapped here.
    if (coarse[j] <= UINT32_MAX) {
      // From here j is a value, starting at the first of its group.
      j <<= kGroupShift16;
      while (fine[j] <= h) {
        h -= fine[j];
        ++j;
      }
      return j;
    }
    uint64_t counts[1u << kGroupShift16] = {};
    for (int64_t wy = y - r; wy <= y + r; ++wy) {
      const uint16_t* row = source.Row(wy);
      for (int64_t wx = x - r; wx <= x + r; ++wx) {
        const unsigned v = ValueOf(row[wx]);
        if ((v >> kGroupShift16) == j) ++counts[v & ((1u << kGroupShift16) - 1)];
      }
    }
    unsigned k = 0;
    while (counts[k] <= h) {
      h -= counts[k];
      ++k;
    }
    return (j << kGroupShift16) + k;
  }
};

// Reads r pixels beyond each edge of the source, which must be there. Rows above y are read again
// for later windows, so the destination must not overlap the source.
void HugeWindowMedian16(const MedianCall<uint16_t>& call, const MedianWindow& window) {
  const Plane<const uint16_t> source = PlaneOf(call.source, call.sourceRowBytes);
  const Plane<uint16_t> destination = PlaneOf(call.destination, call.destinationRowBytes);
  const int64_t rows = call.rows, columns = call.columns;
  const int64_t r = window.radius;
  HugeWindowHistogram16 histogram;
  for (int64_t y = 0; y < rows; ++y) {
    histogram.Clear();
    for (int64_t wy = y - r; wy <= y + r; ++wy) {
      const uint16_t* row = source.Row(wy);
      for (int64_t wx = -r; wx <= r; ++wx) histogram.Add(ValueOf(row[wx]));
    }
    uint16_t* out = destination.Row(y);
    // Stops one column early: sliding on from the last would read column columns + r, one past the
    // border.
    for (int64_t x = 0; x + 1 < columns; ++x) {
      out[x] = static_cast<uint16_t>(histogram.Select(window.rank, source, y, x, r));
      for (int64_t wy = y - r; wy <= y + r; ++wy) histogram.Remove(ValueOf(source.Row(wy)[x - r]));
      for (int64_t wy = y - r; wy <= y + r; ++wy) histogram.Add(ValueOf(source.Row(wy)[x + r + 1]));
    }
    out[columns - 1] = static_cast<uint16_t>(histogram.Select(window.rank, source, y, columns - 1, r));
  }
}

// The scalar path has no vector path for any radius.
bool NoVectorMedian16(const MedianCall<uint16_t>&) { return false; }

// The vector path of this processor, when it has one for the radius.
bool VectorMedian16(const MedianCall<uint16_t>& call) {
  using VectorFn = bool (*)(const MedianCall<uint16_t>&);
  // False means no output was made here and the caller must run a histogram.
  return ForActiveCodePath<VectorFn>({NoVectorMedian16, median::Median16Sse2, median::Median16Avx2})(call);
}

}  // namespace

void Median16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                               int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  const int32_t radius = params->radius;
  // At radius 127 the window has 255 * 255 = 65025 values, which 16 bits hold; at 128 it has
  // 66049.
  if (radius >= kMedianWideRadius) {
    Median16Wide(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, params);
    return;
  }
  if (rows <= 0 || columns <= 0) return;
  const MedianWindow window = median::WindowOf(radius);
  const MedianCall<uint16_t> call{source, destination, rows, columns, sourceRowBytes, destinationRowBytes,
                                  window.radius, false};
  if (VectorMedian16(call)) return;
  PlainMedian16<uint16_t>(call, window);
}

void Median16Wide(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                  int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  const MedianWindow window = median::WindowOf(params->radius);
  // HugeWindowMedian16 writes out[columns - 1] unconditionally, so it needs at least one column.
  if (rows <= 0 || columns <= 0) return;
  const MedianCall<uint16_t> call{source, destination, rows, columns, sourceRowBytes, destinationRowBytes,
                                  window.radius, true};
  if (VectorMedian16(call)) return;
  // Radius 32767 gives 65535^2 values, just below 2^32.
  if (window.radius <= median::kLargestRadius32)
    PlainMedian16<uint32_t>(call, window);
  else
    HugeWindowMedian16(call, window);
}

}  // namespace brisan
