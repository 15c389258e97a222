// The histogram path for four destination rows at once, with AVX2.
//
// One pixel's sweep is a chain of some 257 dependent additions to each of
// its two sums, and that chain, not the arithmetic, sets its pace. The rows
// of a rectangle are independent, so four rows go along together, column by
// column, each with its own histogram, span and rebuilds: the sweeps of the
// four pixels of a column run side by side in the four lanes of a vector,
// every lane doing exactly the operations, in exactly the order, of the
// plain code for its own pixel. The slides of the four rows go together too:
// a source row enters the windows of up to four rows, and its value's bin
// for each row's span is computed in that row's lane.
//
// Counts are 16-bit integers here, which holds up to a radius of 127 (a
// window of 65025 pixels); wider windows take the row-by-row code.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rangeblur/range_blur_float_bins_avx2.h"
#include "rangeblur/range_blur_float_histogram.h"
#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {

namespace {

constexpr int kRows = kHistogramRowGroup;
using Count = uint16_t;
static_assert(kHistogramRowGroupRadius <= 127, "16-bit counts hold a window of at most 65535 pixels");

// What a column's four sweeps need from the four rows.
struct ColumnSweeps {
  alignas(32) double c[kRows];        // the centre value, 0 in a lane with nothing to sweep
  alignas(32) double centre[kRows];   // the first pair's bin centre, (J * B + L) + B/2
  const Count* bins[kRows];           // the row's counts from bin J on
  int32_t groups[kRows];              // groups of four pairs to sweep, 0 for none
  alignas(16) Count lastGroup[kRows][8];  // the counts of the last group, none past bin K
};

// Sets up lane k's sweep for centre c over the counts of its row; a lane
// whose bins J and K do not exist, or leave nothing between them, sweeps
// nothing, and its quotient is 0/0, as in the plain code.
void SetUpLane(ColumnSweeps& s, int k, double c, double low, const Count* counts, const Plan& plan) {
  int32_t first, last;
  s.c[k] = 0;
  s.centre[k] = 0;
  s.groups[k] = 0;
  s.bins[k] = counts;
  if (!SweepBins(c, low, plan.t, plan.scale, &first, &last) || first > last) return;
  s.c[k] = c;
  s.centre[k] = (static_cast<double>(first) * plan.binWidth + low) + plan.binWidth / 2;
  s.bins[k] = counts + first;
  // The last bin of an odd count is paired with a zero count, which leaves
  // its terms as those of the lone bin.
  const int32_t pairs = (last - first + 2) / 2;
  s.groups[k] = (pairs + 3) / 4;
  const int32_t lastFirst = 8 * (s.groups[k] - 1);
  for (int j = 0; j < 8; ++j) s.lastGroup[k][j] = first + lastFirst + j <= last ? s.bins[k][lastFirst + j] : 0;
}

// The counts of lane k's group q: its bins, then the masked last group, then
// zeros.
inline const Count* GroupCounts(const ColumnSweeps& s, int k, int32_t q, const Count* zeros) {
  const Count* inRow = s.bins[k] + 8 * q;
  const Count* tail = q + 1 == s.groups[k] ? s.lastGroup[k] : zeros;
  return q + 1 < s.groups[k] ? inRow : tail;
}

// V / W of the four sweeps, one per lane. A lane past its own last group
// reads zero counts: its terms are zeros, which leave both sums unchanged
// (neither sum can be -0), and so are groups that hold no count in any lane.
__m256d SweepFour(const ColumnSweeps& s, const Plan& plan) {
  alignas(16) static constexpr Count kZeros[8] = {};
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d inverseT = _mm256_set1_pd(plan.inverseT);
  const __m256d binWidth = _mm256_set1_pd(plan.binWidth);
  const __m256d twoBins = _mm256_set1_pd(plan.binWidth + plan.binWidth);
  const __m256d c = _mm256_load_pd(s.c);
  __m256d g = _mm256_load_pd(s.centre);
  __m256d sumW = zero, sumV = zero;
  const int32_t groups = std::max(std::max(s.groups[0], s.groups[1]), std::max(s.groups[2], s.groups[3]));
  for (int32_t q = 0; q < groups; ++q) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(GroupCounts(s, 0, q, kZeros)));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(GroupCounts(s, 1, q, kZeros)));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(GroupCounts(s, 2, q, kZeros)));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(GroupCounts(s, 3, q, kZeros)));
    const __m128i any = _mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3));
    if (_mm_testz_si128(any, any)) {
      // The centres still follow their chain, one sum per pair.
      g = _mm256_add_pd(g, twoBins);
      g = _mm256_add_pd(g, twoBins);
      g = _mm256_add_pd(g, twoBins);
      g = _mm256_add_pd(g, twoBins);
      continue;
    }
    // Transposed: byBins[j] holds bins 2j and 2j + 1 of the group, each for
    // lanes 0 to 3.
    const __m128i t0 = _mm_unpacklo_epi16(a0, a1), t1 = _mm_unpacklo_epi16(a2, a3);
    const __m128i t2 = _mm_unpackhi_epi16(a0, a1), t3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i byBins[4] = {_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1), _mm_unpacklo_epi32(t2, t3),
                               _mm_unpackhi_epi32(t2, t3)};
#pragma GCC unroll 1
    for (int j = 0; j < 4; ++j) {
      const __m256i n = _mm256_cvtepu16_epi32(byBins[j]);
      const __m256d nEven = _mm256_cvtepi32_pd(_mm256_castsi256_si128(n));
      const __m256d nOdd = _mm256_cvtepi32_pd(_mm256_extracti128_si256(n, 1));
      const __m256d upper = _mm256_add_pd(g, binWidth);  // g + B
      const __m256d e0 =
          _mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(_mm256_and_pd(_mm256_sub_pd(c, g), magnitude), inverseT)), nEven);
      const __m256d e1 = _mm256_mul_pd(
          _mm256_sub_pd(one, _mm256_mul_pd(_mm256_and_pd(_mm256_sub_pd(c, upper), magnitude), inverseT)), nOdd);
      // max(e, 0) is e when e > 0 and +0 otherwise, as in the plain code.
      const __m256d a = _mm256_max_pd(e0, zero), b = _mm256_max_pd(e1, zero);
      sumW = _mm256_add_pd(sumW, _mm256_add_pd(a, b));
      sumV = _mm256_add_pd(sumV, _mm256_add_pd(_mm256_mul_pd(a, g), _mm256_mul_pd(upper, b)));
      g = _mm256_add_pd(g, twoBins);
    }
  }
  return _mm256_div_pd(sumV, sumW);
}

struct RowGroup {
  RowGroup(const Plan& plan, int64_t y) : plan(plan), y(y), r(plan.radius), side(2 * plan.radius + 1) {}

  const Plan& plan;
  int64_t y;  // the first of the four rows
  int64_t r, side;
  alignas(32) Count counts[kRows][kCountSlots];
  alignas(32) double low[kRows] = {};
  double high[kRows] = {};


  void Rebuild(int k, int64_t x, double c) {
    low[k] = c - plan.t * 4;
    high[k] = plan.t * 4 + c;
    std::memset(counts[k], 0, sizeof counts[k]);
    for (int64_t wy = y + k - r; wy <= y + k + r; ++wy)
      CountWindowRowAvx2(counts[k], plan.source.Row(wy) + (x - r), side, low[k], plan.scale);
  }

  // The values entering and leaving each source row's windows in the next
  // kSlideColumns slides, copied together: the slides then read them from
  // one small block instead of from a different page of the source for
  // every source row.
  static constexpr int kSlideColumns = 4;
  static constexpr int64_t kMaxSourceRows = 2 * kHistogramRowGroupRadius + 1 + kRows - 1;
  alignas(16) float entering[kMaxSourceRows][kSlideColumns];
  alignas(16) float leaving[kMaxSourceRows][kSlideColumns];
  int64_t copiedFrom = 0, copiedTo = 0;  // the slides after these columns are copied

  // Copies the values of the slides after columns x to x + n - 1.
  void CopySlideValues(int64_t x, int64_t n) {
    const int64_t sourceRows = side + kRows - 1;
    for (int64_t i = 0; i < sourceRows; ++i) {
      const float* row = plan.source.Row(y - r + i);
      if (n == kSlideColumns) {
        _mm_store_ps(entering[i], _mm_loadu_ps(row + x + r + 1));
        _mm_store_ps(leaving[i], _mm_loadu_ps(row + x - r));
      } else {
        for (int64_t k = 0; k < n; ++k) {
          entering[i][k] = row[x + r + 1 + k];
          leaving[i][k] = row[x - r + k];
        }
      }
    }
    copiedFrom = x;
    copiedTo = x + n;
  }

  // Source row y - r + i enters and leaves the windows of rows k with
  // i - 2r <= k <= i; the other lanes count its values in spare slots.
  template <bool kAllRows>
  inline void SlideSourceRow(int64_t i, int64_t k, __m256d lows, __m256d scale, __m256i laneOffsets) {
    const int32_t spare = static_cast<int32_t>(i % kSpareSlots);
    const __m256d in = _mm256_cvtps_pd(_mm_set1_ps(entering[i][k]));
    const __m256d out = _mm256_cvtps_pd(_mm_set1_ps(leaving[i][k]));
    const __m128i inBins = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(in, lows), scale));
    const __m128i outBins = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(out, lows), scale));
    const __m256i noBins = _mm256_setr_epi32(kNoBin + spare, kNoBin + spare, kNoBin + spare, kNoBin + spare,
                                             kNoBin + kSpareSlots + spare, kNoBin + kSpareSlots + spare,
                                             kNoBin + kSpareSlots + spare, kNoBin + kSpareSlots + spare);
    __m256i bins = _mm256_min_epu32(_mm256_inserti128_si256(_mm256_castsi128_si256(inBins), outBins, 1), noBins);
    if constexpr (!kAllRows) {
      const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3);
      const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(static_cast<int32_t>(i))),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(i - 2 * r)), lane));
      bins = _mm256_blendv_epi8(bins, noBins, outside);
    }
    bins = _mm256_add_epi32(bins, laneOffsets);
    const __m128i in4 = _mm256_castsi256_si128(bins), out4 = _mm256_extracti128_si256(bins, 1);
    const uint64_t in01 = static_cast<uint64_t>(_mm_cvtsi128_si64(in4));
    const uint64_t in23 = static_cast<uint64_t>(_mm_extract_epi64(in4, 1));
    const uint64_t out01 = static_cast<uint64_t>(_mm_cvtsi128_si64(out4));
    const uint64_t out23 = static_cast<uint64_t>(_mm_extract_epi64(out4, 1));
    Count* all = counts[0];
    ++all[static_cast<uint32_t>(in01)];
    ++all[in01 >> 32];
    ++all[static_cast<uint32_t>(in23)];
    ++all[in23 >> 32];
    --all[static_cast<uint32_t>(out01)];
    --all[out01 >> 32];
    --all[static_cast<uint32_t>(out23)];
    --all[out23 >> 32];
  }

  // The slide after column x, for all four rows. A row whose next pixel
  // rebuilds throws its part away.
  void Slide(int64_t x) {
    if (x >= copiedTo) CopySlideValues(x, std::min<int64_t>(kSlideColumns, plan.columns - 1 - x));
    const int64_t k = x - copiedFrom;
    const __m256d lows = _mm256_load_pd(low), scale = _mm256_set1_pd(plan.scale);
    const __m256i laneOffsets =
        _mm256_setr_epi32(0, kCountSlots, 2 * kCountSlots, 3 * kCountSlots, 0, kCountSlots, 2 * kCountSlots, 3 * kCountSlots);
    const int64_t sourceRows = side + kRows - 1;
    for (int64_t i = 0; i < kRows - 1; ++i) SlideSourceRow<false>(i, k, lows, scale, laneOffsets);
#pragma GCC unroll 2
    for (int64_t i = kRows - 1; i < sourceRows - (kRows - 1); ++i) SlideSourceRow<true>(i, k, lows, scale, laneOffsets);
    for (int64_t i = sourceRows - (kRows - 1); i < sourceRows; ++i) SlideSourceRow<false>(i, k, lows, scale, laneOffsets);
  }

  void Run() {
    const float* centreRow[kRows];
    float* out[kRows];
    for (int k = 0; k < kRows; ++k) {
      centreRow[k] = plan.source.Row(y + k);
      out[k] = plan.destination.Row(y + k);
    }
    ColumnSweeps sweeps;
    for (int64_t x = 0; x < plan.columns; ++x) {
      for (int k = 0; k < kRows; ++k) {
        const double c = centreRow[k][x];
        if (x == 0 || LeavesSpan(low[k], high[k], c, plan.t)) Rebuild(k, x, c);
        SetUpLane(sweeps, k, c, low[k], counts[k], plan);
      }
      alignas(16) float quotients[kRows];
      _mm_store_ps(quotients, _mm256_cvtpd_ps(SweepFour(sweeps, plan)));
      for (int k = 0; k < kRows; ++k) out[k][x] = quotients[k];
      if (x + 1 < plan.columns) Slide(x);
    }
  }
};

}  // namespace

void HistogramRowGroupAvx2(const Plan& plan, int64_t y) {
  RowGroup group(plan, y);
  group.Run();
}

}  // namespace brisan::range_blur_float
