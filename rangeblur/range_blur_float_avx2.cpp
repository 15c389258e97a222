// AVX2 form of both paths of RangeBlurFloat. Every value is computed by the
// same double operations, in the same order, as the plain code; the vectors
// only hold independent quantities side by side: four destination pixels in
// the direct path, four bin pairs of one sweep in the histogram path.
#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "rangeblur/range_blur_float_histogram.h"
#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {

namespace {

// ---------------------------------------------------------------------------
// Direct path

// Destination pixels x to x + 4 * kGroups - 1 of row y, each lane with its
// own two sums taken over its window in window order. A weight that is not
// positive (or not a number) adds nothing: its lanes add +0, which leaves a
// sum unchanged because neither sum can ever be -0.
template <int kGroups>
void DirectBlock(const Plan& plan, int64_t y, int64_t x) {
  const int64_t r = plan.radius;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d inverseT = _mm256_set1_pd(plan.inverseT);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const float* centre = SourceRow(plan, y) + x;
  __m256d c[kGroups], sumW[kGroups], sumV[kGroups];
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) {
    c[g] = _mm256_cvtps_pd(_mm_loadu_ps(centre + 4 * g));
    sumW[g] = zero;
    sumV[g] = zero;
  }
  for (int64_t wy = y - r; wy <= y + r; ++wy) {
    const float* row = SourceRow(plan, wy) + (x - r);
    for (int64_t dx = 0; dx <= 2 * r; ++dx) {
#pragma GCC unroll 8
      for (int g = 0; g < kGroups; ++g) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(row + dx + 4 * g));
        const __m256d distance = _mm256_and_pd(_mm256_sub_pd(c[g], v), magnitude);
        const __m256d w = _mm256_sub_pd(one, _mm256_mul_pd(distance, inverseT));
        const __m256d counts = _mm256_cmp_pd(w, zero, _CMP_GT_OQ);
        sumW[g] = _mm256_add_pd(sumW[g], _mm256_and_pd(w, counts));
        sumV[g] = _mm256_add_pd(sumV[g], _mm256_and_pd(_mm256_mul_pd(w, v), counts));
      }
    }
  }
  float* out = DestinationRow(plan, y) + x;
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) _mm_storeu_ps(out + 4 * g, _mm256_cvtpd_ps(_mm256_div_pd(sumV[g], sumW[g])));
}

// ---------------------------------------------------------------------------
// Histogram path

// For each mask of four doubles, the float lanes that move the selected
// doubles to the front, in order.
struct LeftPackTable {
  alignas(32) int32_t lanes[16][8];
  constexpr LeftPackTable() : lanes() {
    for (int mask = 0; mask < 16; ++mask) {
      int to = 0;
      for (int from = 0; from < 4; ++from) {
        if (mask & (1 << from)) {
          lanes[mask][2 * to] = 2 * from;
          lanes[mask][2 * to + 1] = 2 * from + 1;
          ++to;
        }
      }
    }
  }
};
constexpr LeftPackTable kLeftPackTable;


// Bins of eight consecutive values, kNoBin for a value that belongs to none:
// the truncation gives 0x80000000 for a product that is not a number or does
// not fit, and any index outside 0 to 2047 is above 2047 as unsigned.
__m256i Bins8(const float* values, __m256d low, __m256d scale) {
  const __m256 v = _mm256_loadu_ps(values);
  const __m128i lowHalf =
      _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), low), scale));
  const __m128i highHalf =
      _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), low), scale));
  const __m256i index = _mm256_inserti128_si256(_mm256_castsi128_si256(lowHalf), highHalf, 1);
  return _mm256_min_epu32(index, _mm256_set1_epi32(kNoBin));
}

struct Avx2Histogram {
  static void CountWindowRow(int32_t* counts, const float* values, int64_t n, double low, double scale) {
    const __m256d lowV = _mm256_set1_pd(low), scaleV = _mm256_set1_pd(scale);
    alignas(32) int32_t bins[8];
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(bins), Bins8(values + i, lowV, scaleV));
      for (int k = 0; k < 8; ++k) ++counts[bins[k]];
    }
    for (; i < n; ++i) ++counts[BinOrNone(values[i], low, scale)];
  }

  // Bins of the values entering (column x + r + 1 + k) and leaving (column
  // x - r + k) for the slides k = 0 to 7 after pixel x, one window row.
  static void SlideBins8(const float* row, int64_t x, int64_t r, double low, double scale, int16_t* entering,
                         int16_t* leaving) {
    const __m256d lowV = _mm256_set1_pd(low), scaleV = _mm256_set1_pd(scale);
    const __m256i in = Bins8(row + x + r + 1, lowV, scaleV);
    const __m256i out = Bins8(row + x - r, lowV, scaleV);
    // Packing works within 128-bit halves: in0-3 out0-3 in4-7 out4-7.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(in, out), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(entering), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(leaving), _mm256_extracti128_si256(packed, 1));
  }

  static double Sweep(const int32_t* counts, const SweepSetup& s);
};

// The bin centres of one sweep: g0, then each the rounded sum of the one
// before and 2B. Within a binade (and away from a tie) that rounded sum adds
// the same step every time, so four centres are taken as base + k * step,
// each checked against the rounded sum of its predecessor. Where the centres
// are about to leave the binade of the base, a group is summed one centre
// after the other and its last centre becomes the new base; a check that
// fails anyway is repaired the same way from the failing centre on.
class CentreChain {
 public:
  CentreChain(double first, double twoBins) : twoBins_(twoBins) { Rebase(first, 0); }

  // The centres of the next four pairs.
  __m256d Next() {
    const __m256d centres = group_ != slowGroup_ ? Guess() : OneByOne();
    ++group_;
    return centres;
  }

 private:
  void Rebase(double base, int32_t basePair) {
    base_ = base;
    step_ = (base + twoBins_) - base;
    basePair_ = basePair;
    baseV_ = _mm256_set1_pd(base_);
    stepV_ = _mm256_set1_pd(step_);
    slowGroup_ = std::max(group_ + 1, (basePair + PairsInBinade(base_, step_) + 1) / 4);
  }

  __m256d Guess() {
    const __m256d k = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(4 * group_ - basePair_)),
                                    _mm256_setr_pd(0, 1, 2, 3));
    const __m256d guess = _mm256_add_pd(baseV_, _mm256_mul_pd(k, stepV_));
    const __m256d previous = _mm256_add_pd(baseV_, _mm256_mul_pd(_mm256_sub_pd(k, _mm256_set1_pd(1.0)), stepV_));
    const int good = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_add_pd(previous, _mm256_set1_pd(twoBins_)), guess,
                                                      _CMP_EQ_OQ)) |
                     (group_ == 0);  // the first centre is the base itself
    if (__builtin_expect(good == 0xF, 1)) return guess;
    return Repair(guess, previous, good);
  }

  __attribute__((noinline)) __m256d OneByOne() {
    const double before = base_ + static_cast<double>(4 * group_ - 1 - basePair_) * step_;
    const double g0 = before + twoBins_;
    const double g1 = g0 + twoBins_;
    const double g2 = g1 + twoBins_;
    const double g3 = g2 + twoBins_;
    Rebase(g3, 4 * group_ + 3);
    return _mm256_setr_pd(g0, g1, g2, g3);
  }

  __attribute__((noinline)) __m256d Repair(__m256d guess, __m256d previous, int good) {
    alignas(32) double centres[4], before[4];
    _mm256_store_pd(centres, guess);
    _mm256_store_pd(before, previous);
    const int lane = __builtin_ctz(~good);
    double newBase = before[lane] + twoBins_;
    double newStep = (newBase + twoBins_) - newBase;
    int baseLane = lane;
    centres[lane] = newBase;
    for (int m = lane + 1; m < 4; ++m) {
      const double truth = centres[m - 1] + twoBins_;
      const double guessed = newBase + static_cast<double>(m - baseLane) * newStep;
      if (guessed == truth) {
        centres[m] = guessed;
      } else {
        centres[m] = truth;
        newBase = truth;
        newStep = (newBase + twoBins_) - newBase;
        baseLane = m;
      }
    }
    Rebase(newBase, 4 * group_ + baseLane);
    return _mm256_load_pd(centres);
  }

  __m256d baseV_, stepV_;
  double base_, step_, twoBins_;
  int32_t basePair_ = 0;   // pair index of the base
  int32_t group_ = 0;      // the group Next() hands out
  int32_t slowGroup_ = 0;  // the next group summed one by one
};

// The sweep over bins first to last of one centre value c, as pairs of bins
// (the last bin of an odd count paired with a zero count, which leaves its
// terms as the lone bin's). Four pairs per register, 64 pairs per block: the
// centres of a block, then the weights and terms of each group of four pairs
// that holds a count, then the running sums in pair order. Pairs whose terms
// are both zero are left out of the sums, which they would not change.
double Avx2Histogram::Sweep(const int32_t* counts, const SweepSetup& s) {
  const int32_t pairs = (s.last - s.first + 2) / 2;
  const int32_t groups = (pairs + 3) / 4;
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d c = _mm256_set1_pd(s.c), inverseT = _mm256_set1_pd(s.inverseT);
  const __m256d binWidth = _mm256_set1_pd(s.binWidth);
  const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);

  // The last group's counts, with the bins past the last one visited empty.
  alignas(32) int32_t lastCounts[8];
  {
    const int32_t firstBin = s.first + 8 * (groups - 1);
    const __m256i bin = _mm256_add_epi32(_mm256_set1_epi32(firstBin), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + firstBin));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lastCounts),
                       _mm256_andnot_si256(_mm256_cmpgt_epi32(bin, _mm256_set1_epi32(s.last)), n));
  }
  auto groupCounts = [&](int32_t q) {
    return (q + 1 == groups) ? lastCounts : counts + s.first + 8 * q;
  };

  CentreChain chain((static_cast<double>(s.first) * s.binWidth + s.low) + s.halfBin, s.twoBins);
  TermBuffer terms;
  for (int32_t q = 0; q < groups; ++q) {
    const __m256d g = chain.Next();
    __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groupCounts(q)));
    if (_mm256_testz_si256(n, n)) continue;
    n = _mm256_permutevar8x32_epi32(n, deinterleave);
    const __m256d n0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(n));
    const __m256d n1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(n, 1));
    const __m256d g1 = _mm256_add_pd(g, binWidth);
    const __m256d e0 = _mm256_mul_pd(
        _mm256_sub_pd(one, _mm256_mul_pd(_mm256_and_pd(_mm256_sub_pd(c, g), magnitude), inverseT)), n0);
    const __m256d e1 = _mm256_mul_pd(
        _mm256_sub_pd(one, _mm256_mul_pd(_mm256_and_pd(_mm256_sub_pd(c, g1), magnitude), inverseT)), n1);
    // max(e, 0) is e when e > 0 and +0 otherwise, as in the plain code.
    const __m256d a = _mm256_max_pd(e0, zero);
    const __m256d b = _mm256_max_pd(e1, zero);
    const __m256d termW = _mm256_add_pd(a, b);
    const __m256d termV = _mm256_add_pd(_mm256_mul_pd(a, g), _mm256_mul_pd(g1, b));
    const int nonZero = _mm256_movemask_pd(_mm256_cmp_pd(termW, zero, _CMP_GT_OQ));
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLeftPackTable.lanes[nonZero]));
    _mm256_storeu_pd(terms.w + terms.count,
                     _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(termW), order)));
    _mm256_storeu_pd(terms.v + terms.count,
                     _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(termV), order)));
    terms.count += __builtin_popcount(nonZero);
    if (terms.count >= TermBuffer::kFlushAt) terms.Flush();
  }
  terms.Flush();
  return terms.sumV / terms.sumW;
}

}  // namespace

void DirectRowAvx2(const Plan& plan, int64_t y) {
  int64_t x = 0;
  for (; x + 16 <= plan.columns; x += 16) DirectBlock<4>(plan, y, x);
  for (; x + 4 <= plan.columns; x += 4) DirectBlock<1>(plan, y, x);
  DirectPixelsScalar(plan, y, x, plan.columns);
}

void HistogramRowAvx2(const Plan& plan, int64_t y) { HistogramRowFast<Avx2Histogram>(plan, y); }

}  // namespace brisan::range_blur_float
