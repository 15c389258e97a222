// SSE2 form of both paths of RangeBlurFloat: the same double operations in
// the same order as the plain code, two independent quantities per register
// (two destination pixels in the direct path, two bin pairs of one sweep in
// the histogram path). The AVX2 file does the same four at a time.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rangeblur/range_blur_float_direct.h"
#include "rangeblur/range_blur_float_histogram.h"
#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {

namespace {

__m128d LoadTwo(const float* values) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values))));
}

// ---------------------------------------------------------------------------
// Direct path: two pixels per register.

struct Sse2Doubles {
  using Vector = __m128d;
  static constexpr int kLanes = 2;
  static Vector Load(const float* values) { return LoadTwo(values); }
  static Vector Set(double value) { return _mm_set1_pd(value); }
  static Vector Zero() { return _mm_setzero_pd(); }
  static Vector Magnitude() { return _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF)); }
  static Vector Add(Vector a, Vector b) { return _mm_add_pd(a, b); }
  static Vector Sub(Vector a, Vector b) { return _mm_sub_pd(a, b); }
  static Vector Mul(Vector a, Vector b) { return _mm_mul_pd(a, b); }
  static Vector Max(Vector a, Vector b) { return _mm_max_pd(a, b); }
  static Vector And(Vector a, Vector b) { return _mm_and_pd(a, b); }
  static Vector Greater(Vector a, Vector b) { return _mm_cmpgt_pd(a, b); }
  static void StoreQuotients(float* out, Vector v, Vector w) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_castps_si128(_mm_cvtpd_ps(_mm_div_pd(v, w))));
  }

  // Infinities and not-a-numbers among four floats at a time.
  using Flags = __m128i;
  static constexpr int kFlagLanes = 4;
  static Flags NoFlags() { return _mm_setzero_si128(); }
  static Flags FlagSpecial(Flags special, const float* values) {
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    const __m128i bits = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), exponent);
    return _mm_or_si128(special, _mm_cmpeq_epi32(bits, exponent));
  }
  static bool NoneFlagged(Flags special) { return _mm_movemask_epi8(special) == 0; }
};

// ---------------------------------------------------------------------------
// Histogram path

// Bins of four consecutive values, for a value that belongs to none the
// lane of noBin (a slot from kNoBin up): the truncation gives 0x80000000 for
// a product that is not a number or does not fit, and only 0 to 2047 are
// bins.
__m128i Bins4(const float* values, __m128d low, __m128d scale, __m128i noBin) {
  const __m128i first = _mm_cvttpd_epi32(_mm_mul_pd(_mm_sub_pd(LoadTwo(values), low), scale));
  const __m128i second = _mm_cvttpd_epi32(_mm_mul_pd(_mm_sub_pd(LoadTwo(values + 2), low), scale));
  const __m128i index = _mm_unpacklo_epi64(first, second);
  const __m128i inside =
      _mm_and_si128(_mm_cmpgt_epi32(index, _mm_set1_epi32(-1)), _mm_cmplt_epi32(index, _mm_set1_epi32(kBins)));
  return _mm_or_si128(_mm_and_si128(inside, index), _mm_andnot_si128(inside, noBin));
}

struct Sse2Histogram {
  static void CountWindowRow(int32_t* counts, const float* values, int64_t n, double low, double scale) {
    const __m128d lowV = _mm_set1_pd(low), scaleV = _mm_set1_pd(scale);
    const __m128i noBin = _mm_add_epi32(_mm_set1_epi32(kNoBin), _mm_setr_epi32(0, 1, 2, 3));
    alignas(16) int32_t bins[4];
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(bins), Bins4(values + i, lowV, scaleV, noBin));
      for (int k = 0; k < 4; ++k) ++counts[bins[k]];
    }
    for (; i < n; ++i) ++counts[BinOrNone(values[i], low, scale, kNoBin + static_cast<int32_t>(i % 4))];
  }

  // SlideEntry of the values entering (column x + r + 1 + k) and leaving
  // (column x - r + k) one window row, for the slides k = 0 to 7 after pixel x.
  static void SlideBins8(const float* row, int64_t x, int64_t r, double low, double scale, int32_t spare,
                         uint32_t* slides) {
    const __m128d lowV = _mm_set1_pd(low), scaleV = _mm_set1_pd(scale);
    const __m128i noBinIn = _mm_set1_epi32(kNoBin + spare), noBinOut = _mm_set1_epi32(kNoBin + kSpareSlots + spare);
    const float* in = row + x + r + 1;
    const float* out = row + x - r;
    for (int half = 0; half < 2; ++half) {
      const __m128i entering = Bins4(in + 4 * half, lowV, scaleV, noBinIn);
      const __m128i leaving = Bins4(out + 4 * half, lowV, scaleV, noBinOut);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(slides + 4 * half),
                       _mm_or_si128(entering, _mm_slli_epi32(leaving, 16)));
    }
  }

  static double Sweep(const int32_t* counts, const SweepSetup& s);
};

// The sweep as in the AVX2 file, two pairs per register: the centres from
// runs of their chain, the weights and terms of groups that hold a count,
// and the sums taken in pair order.
double Sse2Histogram::Sweep(const int32_t* counts, const SweepSetup& s) {
  const int32_t pairs = (s.last - s.first + 2) / 2;
  const int32_t groups = (pairs + 1) / 2;
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d c = _mm_set1_pd(s.c), inverseT = _mm_set1_pd(s.inverseT);
  const __m128d binWidth = _mm_set1_pd(s.binWidth);
  const __m128d lanes = _mm_setr_pd(0, 1);

  // The last group's counts, with the bins past the last one visited empty.
  alignas(16) int32_t lastCounts[4];
  {
    const int32_t firstBin = s.first + 4 * (groups - 1);
    const __m128i bin = _mm_add_epi32(_mm_set1_epi32(firstBin), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + firstBin));
    _mm_store_si128(reinterpret_cast<__m128i*>(lastCounts),
                    _mm_andnot_si128(_mm_cmpgt_epi32(bin, _mm_set1_epi32(s.last)), n));
  }

  // Centres, by runs of their chain (see CentreRunFrom), followed only as far
  // as a group that holds a count needs them.
  CentreState run = RunFrom((static_cast<double>(s.first) * s.binWidth + s.low) + s.halfBin, 0, s.twoBins);
  __m128d baseV = _mm_set1_pd(run.base), stepV = _mm_set1_pd(run.step);

  __m128d sums = _mm_setzero_pd();  // W and V
  for (int32_t q = 0; q < groups; ++q) {
    const __m128i n = q + 1 < groups ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + s.first + 4 * q))
                                     : _mm_load_si128(reinterpret_cast<const __m128i*>(lastCounts));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(n, _mm_setzero_si128())) == 0xFFFF) continue;
    const int64_t firstPair = 2 * q;
    __m128d g;
    if (firstPair + 1 <= run.runEnd) {
      const __m128d k = _mm_add_pd(_mm_set1_pd(static_cast<double>(firstPair - run.basePair)), lanes);
      g = _mm_add_pd(baseV, _mm_mul_pd(k, stepV));
    } else {
      alignas(16) double centres[2];
      run = CentresPastRun<2>(run, firstPair, s, centres);
      baseV = _mm_set1_pd(run.base);
      stepV = _mm_set1_pd(run.step);
      g = _mm_setr_pd(centres[0], centres[1]);
    }
    const __m128d n0 = _mm_cvtepi32_pd(_mm_shuffle_epi32(n, _MM_SHUFFLE(3, 1, 2, 0)));
    const __m128d n1 = _mm_cvtepi32_pd(_mm_shuffle_epi32(n, _MM_SHUFFLE(2, 0, 3, 1)));
    const __m128d g1 = _mm_add_pd(g, binWidth);
    const __m128d e0 =
        _mm_mul_pd(_mm_sub_pd(one, _mm_mul_pd(_mm_and_pd(_mm_sub_pd(c, g), magnitude), inverseT)), n0);
    const __m128d e1 =
        _mm_mul_pd(_mm_sub_pd(one, _mm_mul_pd(_mm_and_pd(_mm_sub_pd(c, g1), magnitude), inverseT)), n1);
    // max(e, 0) is e when e > 0 and +0 otherwise, as in the plain code.
    const __m128d a = _mm_max_pd(e0, zero);
    const __m128d b = _mm_max_pd(e1, zero);
    const __m128d wTerms = _mm_add_pd(a, b);
    const __m128d vTerms = _mm_add_pd(_mm_mul_pd(a, g), _mm_mul_pd(g1, b));
    // The two pairs' terms into the sums, in pair order: W and V side by side.
    sums = _mm_add_pd(sums, _mm_unpacklo_pd(wTerms, vTerms));
    sums = _mm_add_pd(sums, _mm_unpackhi_pd(wTerms, vTerms));
  }
  return _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)) / _mm_cvtsd_f64(sums);
}

}  // namespace

void DirectRowSse2(const Plan& plan, int64_t y) { DirectRowOf<Sse2Doubles>(plan, y); }

double SweepSse2(const int32_t* counts, const SweepSetup& setup) { return Sse2Histogram::Sweep(counts, setup); }

void HistogramRowSse2(const Plan& plan, int64_t y) { HistogramRowFast<Sse2Histogram>(plan, y); }

}  // namespace brisan::range_blur_float
