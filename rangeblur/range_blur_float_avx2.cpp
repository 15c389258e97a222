// AVX2 form of both paths of RangeBlurFloat. Every value is computed by the
// same double operations, in the same order, as the plain code; the vectors
// only hold independent quantities side by side: four destination pixels in
// the direct path, four bin pairs of one sweep in the histogram path.
#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "rangeblur/range_blur_float_bins_avx2.h"
#include "rangeblur/range_blur_float_direct.h"
#include "rangeblur/range_blur_float_histogram.h"
#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {

namespace {

// ---------------------------------------------------------------------------
// Direct path: four pixels per register.

struct Avx2Doubles {
  using Vector = __m256d;
  static constexpr int kLanes = 4;
  static Vector Load(const float* values) { return _mm256_cvtps_pd(_mm_loadu_ps(values)); }
  static Vector Set(double value) { return _mm256_set1_pd(value); }
  static Vector Zero() { return _mm256_setzero_pd(); }
  static Vector Magnitude() { return _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF)); }
  static Vector Add(Vector a, Vector b) { return _mm256_add_pd(a, b); }
  static Vector Sub(Vector a, Vector b) { return _mm256_sub_pd(a, b); }
  static Vector Mul(Vector a, Vector b) { return _mm256_mul_pd(a, b); }
  static Vector Max(Vector a, Vector b) { return _mm256_max_pd(a, b); }
  static Vector And(Vector a, Vector b) { return _mm256_and_pd(a, b); }
  static Vector Greater(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static void StoreQuotients(float* out, Vector v, Vector w) { _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_div_pd(v, w))); }

  // Infinities and not-a-numbers among eight floats at a time.
  using Flags = __m256i;
  static constexpr int kFlagLanes = 8;
  static Flags NoFlags() { return _mm256_setzero_si256(); }
  static Flags FlagSpecial(Flags special, const float* values) {
    const __m256i exponent = _mm256_set1_epi32(0x7F800000);
    const __m256i bits = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values)), exponent);
    return _mm256_or_si256(special, _mm256_cmpeq_epi32(bits, exponent));
  }
  static bool NoneFlagged(Flags special) { return _mm256_testz_si256(special, special); }
};

// ---------------------------------------------------------------------------
// Histogram path

struct Avx2Histogram {
  static void CountWindowRow(int32_t* counts, const float* values, int64_t n, double low, double scale) {
    CountWindowRowAvx2(counts, values, n, low, scale);
  }

  // SlideEntry of the values entering (column x + r + 1 + k) and leaving
  // (column x - r + k) one window row, for the slides k = 0 to 7 after pixel x.
  static void SlideBins8(const float* row, int64_t x, int64_t r, double low, double scale, int32_t spare,
                         uint32_t* slides) {
    const __m256d lowV = _mm256_set1_pd(low), scaleV = _mm256_set1_pd(scale);
    const __m256i in = Bins8(row + x + r + 1, lowV, scaleV, _mm256_set1_epi32(kNoBin + spare));
    const __m256i out = Bins8(row + x - r, lowV, scaleV, _mm256_set1_epi32(kNoBin + kSpareSlots + spare));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slides), _mm256_or_si256(in, _mm256_slli_epi32(out, 16)));
  }

  static double Sweep(const int32_t* counts, const SweepSetup& s);
};

// The centres of one group of four pairs, in the lanes' order (pairs 0, 2,
// 1, 3), where the group lies past the run in hand: the chain followed as
// far as the group, the centres of the next group on the run that starts at
// the group's last pair, and four of that run's steps.
struct GroupCentres {
  __m256d here, next, fourSteps;
};

__attribute__((noinline)) GroupCentres CentresOfGroup(CentreState& run, int64_t firstPair, const SweepSetup& s) {
  // Inlined here, so that the centres can reach the vector below without a
  // round trip through memory.
  double centres[4];
  run = CentresPastRunInline<4>(run, firstPair, s, centres);
  const __m256d base = _mm256_set1_pd(run.base), step = _mm256_set1_pd(run.step);
  return {_mm256_setr_pd(centres[0], centres[2], centres[1], centres[3]),
          _mm256_add_pd(base, _mm256_mul_pd(_mm256_setr_pd(1, 3, 2, 4), step)), _mm256_set1_pd(4 * run.step)};
}

// The sweep over bins first to last of one centre value c, as pairs of bins
// (the last bin of an odd count paired with a zero count, which leaves its
// terms as the lone bin's). A group of eight bins, four pairs, is taken in
// two registers in bin order (pairs 0 and 1, pairs 2 and 3): each bin's
// centre, weight and terms are independent of the others; the two terms of
// each pair are then added (a + b, a * g + (g + B) * b: each sum of two is
// the same whichever operand comes first), and the running sums take the
// four pairs in order.
// Groups that hold no count are skipped: their terms are zeros, which leave
// both sums unchanged, as neither sum can be -0.
//
// On a run of the centres' chain (see CentreRunFrom) a group's centres are
// those of the group before plus four steps, exactly: each is base + k *
// step, a double. Past the run's end the chain is followed afresh.
double Avx2Histogram::Sweep(const int32_t* counts, const SweepSetup& s) {
  const int32_t pairs = (s.last - s.first + 2) / 2;
  const int32_t groups = (pairs + 3) / 4;
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d c = _mm256_set1_pd(s.c), inverseT = _mm256_set1_pd(s.inverseT);
  const __m256d binWidth = _mm256_set1_pd(s.binWidth);

  // The last group's counts, with the bins past the last one visited empty.
  alignas(32) int32_t lastCounts[8];
  {
    const int32_t firstBin = s.first + 8 * (groups - 1);
    const __m256i bin = _mm256_add_epi32(_mm256_set1_epi32(firstBin), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + firstBin));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lastCounts),
                       _mm256_andnot_si256(_mm256_cmpgt_epi32(bin, _mm256_set1_epi32(s.last)), n));
  }

  CentreState run = RunFrom((static_cast<double>(s.first) * s.binWidth + s.low) + s.halfBin, 0, s.twoBins);
  // Centres of the pairs of group q in the order 0, 2, 1, 3, valid while
  // the group's last pair lies on the run.
  __m256d g = _mm256_add_pd(_mm256_set1_pd(run.base),
                            _mm256_mul_pd(_mm256_setr_pd(0, 2, 1, 3), _mm256_set1_pd(run.step)));
  __m256d fourSteps = _mm256_set1_pd(4 * run.step);

  __m128d sums = _mm_setzero_pd();  // W and V
  const int32_t* groupCounts = counts + s.first;
  for (int32_t q = 0; q < groups; ++q, groupCounts += 8) {
    const __m256i n = q + 1 < groups ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groupCounts))
                                     : _mm256_load_si256(reinterpret_cast<const __m256i*>(lastCounts));
    __m256d centres = g;
    g = _mm256_add_pd(g, fourSteps);
    if (_mm256_testz_si256(n, n)) continue;
    if (4 * int64_t{q} + 3 > run.runEnd) {
      const GroupCentres past = CentresOfGroup(run, 4 * int64_t{q}, s);
      centres = past.here;
      g = past.next;
      fourSteps = past.fourSteps;
    }
    const __m256d upper = _mm256_add_pd(centres, binWidth);     // g + B
    const __m256d gLow = _mm256_unpacklo_pd(centres, upper);   // pairs 0 and 1: g0, g0 + B, g1, g1 + B
    const __m256d gHigh = _mm256_unpackhi_pd(centres, upper);  // pairs 2 and 3
    const __m256d nLow = _mm256_cvtepi32_pd(_mm256_castsi256_si128(n));
    const __m256d nHigh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(n, 1));
    const __m256d eLow = _mm256_mul_pd(
        _mm256_sub_pd(one, _mm256_mul_pd(_mm256_and_pd(_mm256_sub_pd(c, gLow), magnitude), inverseT)), nLow);
    const __m256d eHigh = _mm256_mul_pd(
        _mm256_sub_pd(one, _mm256_mul_pd(_mm256_and_pd(_mm256_sub_pd(c, gHigh), magnitude), inverseT)), nHigh);
    // max(e, 0) is e when e > 0 and +0 otherwise, as in the plain code.
    const __m256d aLow = _mm256_max_pd(eLow, zero), aHigh = _mm256_max_pd(eHigh, zero);
    const __m256d pLow = _mm256_mul_pd(aLow, gLow), pHigh = _mm256_mul_pd(aHigh, gHigh);
    // Each pair's a + b beside its a * g + (g + B) * b: pairs 0 and 1, then
    // pairs 2 and 3.
    const __m256d firstTwo = _mm256_hadd_pd(aLow, pLow);
    const __m256d lastTwo = _mm256_hadd_pd(aHigh, pHigh);
    sums = _mm_add_pd(sums, _mm256_castpd256_pd128(firstTwo));
    sums = _mm_add_pd(sums, _mm256_extractf128_pd(firstTwo, 1));
    sums = _mm_add_pd(sums, _mm256_castpd256_pd128(lastTwo));
    sums = _mm_add_pd(sums, _mm256_extractf128_pd(lastTwo, 1));
  }
  return _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)) / _mm_cvtsd_f64(sums);
}

}  // namespace

void DirectRowAvx2(const Plan& plan, int64_t y) { DirectRowOf<Avx2Doubles>(plan, y); }

double SweepAvx2(const int32_t* counts, const SweepSetup& setup) { return Avx2Histogram::Sweep(counts, setup); }

void HistogramRowAvx2(const Plan& plan, int64_t y) { HistogramRowFast<Avx2Histogram>(plan, y); }

}  // namespace brisan::range_blur_float
