/*
 * Averages a square window, weighting each sample by how far its value lies from the centre's.
 * Radius 0 copies, radii below 20 sum sample by sample in double, and larger ones sum over a
 * sliding histogram of values in float. The paths are not interchangeable: the direct one rounds
 * to nearest, while the histogram one truncates unless a switch in the faults argument adds the
 * half. The weight table is indexed by centre minus sample, so its pointer must allow negative
 * indices.
 */
#include "tests/reference/range_blur16_reference.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace brisan_reference {

namespace {

constexpr int kLevels = 32769;  // sample values 0 to 32768

// The clamp bounds the indices into the value tables and the weight table, whose differences then
// stay within -32768 to 32768.
uint32_t Sample(const RangeBlur16Args& a, ptrdiff_t stride, int y, int x) {
  const uint16_t value = a.source[y * stride + x];
  return value > 32768 ? 32768u : value;
}

// Truncation toward zero to a signed 32-bit integer, where a quotient that is
// not a number or does not fit gives 0, then clamping into 0 to 32768.
template <typename Real>
uint16_t StoredValue(Real q) {
  // True for NaN alone, which 0 / 0 gives when all weights in the window are zero.
  if (q != q) return 0;
  // Has to come before the cast, which is undefined for values that do not fit. A huge quotient
  // thus gives 0, while 40000 gives 32768.
  if (q >= Real(2147483648.0) || q <= Real(-2147483649.0)) return 0;
  const int32_t truncated = static_cast<int32_t>(q);
  if (truncated <= 0) return 0;
  if (truncated >= 32768) return 32768;
  return static_cast<uint16_t>(truncated);
}

}  // namespace

void RangeBlur16Direct(const RangeBlur16Args& a) {
  const ptrdiff_t sourceStride = a.sourceRowBytes >> 1;
  const ptrdiff_t destinationStride = a.destinationRowBytes >> 1;
  const int r = a.radius;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.columns; ++x) {
      const int c = static_cast<int>(Sample(a, sourceStride, y, x));
      double sum = 0.0;
      double total = 0.0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          const int v = static_cast<int>(Sample(a, sourceStride, y + dy, x + dx));
          const double w = static_cast<double>(a.rangeWeights[c - v]);
          total = total + w;
          sum = sum + static_cast<double>(v) * w;
        }
      }
      const double q = sum / total + 0.5;
      a.destination[y * destinationStride + x] = StoredValue(q);
    }
  }
}

void RangeBlur16Histogram(const RangeBlur16Args& a, const RangeBlur16Faults& faults) {
  const ptrdiff_t sourceStride = a.sourceRowBytes >> 1;
  const ptrdiff_t destinationStride = a.destinationRowBytes >> 1;
  const int r = a.radius;
  // The shorter mask clears the low four bits of centre and samples alike, so 1000 counts as 992.
  const uint32_t mask = a.fullPrecision ? 0xFFFFu : 0xFFF0u;
  std::vector<uint32_t> valueCounts(kLevels);
  std::vector<uint32_t> activeValues(kLevels);
  std::vector<uint8_t> presentFlags(kLevels);
  size_t activeLength = 0;
  int32_t dropCount = 0;

  auto masked = [&](int y, int x) { return Sample(a, sourceStride, y, x) & mask; };
  // The flag is set exactly while a value is listed, so the list has no duplicates and cannot
  // outgrow its array.
  auto addIfNew = [&](uint32_t v) {
    if (presentFlags[v] == 0) {
      activeValues[activeLength++] = v;
      presentFlags[v] = 1;
    }
  };
  // Drops values whose count is zero and keeps the order of the rest. Clearing the flag lets a
  // value be listed again, then at the end. Float sums depend on order, so the moment of
  // compaction can affect the result.
  auto compact = [&] {
    size_t kept = 0;
    for (size_t i = 0; i < activeLength; ++i) {
      const uint32_t v = activeValues[i];
      if (valueCounts[v] != 0) {
        activeValues[kept++] = v;
      } else {
        presentFlags[v] = 0;
      }
    }
    activeLength = kept;
    dropCount = 0;
  };
  auto evaluate = [&](int y, int x) {
    const int c = static_cast<int>(masked(y, x));
    float sum = 0.0f;
    float total = 0.0f;
    for (size_t i = 0; i < activeLength; ++i) {
      const uint32_t v = activeValues[i];
      const uint32_t n = valueCounts[v];
      if (n == 0) continue;
      const float w = a.rangeWeights[c - static_cast<int>(v)];
      total = total + static_cast<float>(n) * w;
      // The product is formed in 64 bits: at radius 182, 133225 samples of 32768 exceed 32 bits.
      sum = sum + static_cast<float>(static_cast<int64_t>(n) * static_cast<int64_t>(v)) * w;
    }
    float q = sum / total;
    if (faults.addHalfOnHistogram) q = q + 0.5f;
    a.destination[y * destinationStride + x] = StoredValue(q);
  };

  for (int y = 0; y < a.rows; ++y) {
    if (a.columns <= 0) continue;
    std::memset(valueCounts.data(), 0, kLevels * sizeof(uint32_t));
    std::memset(presentFlags.data(), 0, kLevels);
    activeLength = 0;
    dropCount = 0;
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) {
        const uint32_t v = masked(y + dy, dx);
        addIfNew(v);
        ++valueCounts[v];
      }
    }
    for (int x = 0; x < a.columns - 1; ++x) {
      evaluate(y, x);
      for (int dy = -r; dy <= r; ++dy) {
        const uint32_t e = masked(y + dy, x + r + 1);
        const uint32_t l = masked(y + dy, x - r);
        addIfNew(e);
        // Tested before either count changes, so a value that both leaves and enters with count 1
        // is still counted as a drop. The later test would see 1 again and not count it.
        if (!faults.dropTestAfterUpdate && valueCounts[l] == 1) ++dropCount;
        ++valueCounts[e];
        --valueCounts[l];
        if (faults.dropTestAfterUpdate && valueCounts[l] == 0) ++dropCount;
      }
      // The window's height: at radius 20 the list is compacted after 42 drops, or after 41 with
      // the inclusive test.
      const int32_t threshold = 2 * r + 1;
      const bool due = faults.compactAtThreshold ? dropCount >= threshold : dropCount > threshold;
      if (faults.compactEveryStep || (due && !faults.neverCompact)) compact();
    }
    evaluate(y, a.columns - 1);
  }
}

void RangeBlur16(const RangeBlur16Args& a, const RangeBlur16Faults& faults) {
  if (a.radius == 0) {
    for (int y = 0; y < a.rows; ++y) {
      // Copies raw samples, so values above 32768 survive here, unlike on the other paths.
      std::memcpy(reinterpret_cast<uint8_t*>(a.destination) + ptrdiff_t{y} * a.destinationRowBytes,
                  reinterpret_cast<const uint8_t*>(a.source) + ptrdiff_t{y} * a.sourceRowBytes,
                  static_cast<size_t>(a.columns > 0 ? a.columns : 0) * 2);
    }
    return;
  }
  if (a.rows <= 0) return;
  if (a.radius < 20) {
    RangeBlur16Direct(a);
  } else {
    RangeBlur16Histogram(a, faults);
  }
}

}  // namespace brisan_reference
