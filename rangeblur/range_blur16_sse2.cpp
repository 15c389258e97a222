// RangeBlur16 with SSE2: the AVX2 files' arrangements in 128-bit vectors.
// Every lane does exactly the scalar path's arithmetic in the scalar path's
// order.
#include <emmintrin.h>

#include "rangeblur/range_blur16_blocks.h"
#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {

namespace {

// Lanes whose mask is set take `value`, the others `other` (SSE2 has no blend).
inline __m128d Select(__m128d mask, __m128d value, __m128d other) {
  return _mm_or_pd(_mm_and_pd(mask, value), _mm_andnot_pd(mask, other));
}
inline __m128 Select(__m128 mask, __m128 value, __m128 other) {
  return _mm_or_ps(_mm_and_ps(mask, value), _mm_andnot_ps(mask, other));
}

// StoredValue for four truncated quotients: the truncating conversion gives
// 0x80000000 for a quotient that is not a number or does not fit 32 bits,
// which the clamp turns into 0.
inline __m128i ClampToTop(__m128i truncated) {
  const __m128i top = _mm_set1_epi32(kTopValue);
  truncated = _mm_and_si128(truncated, _mm_cmpgt_epi32(truncated, _mm_setzero_si128()));
  const __m128i over = _mm_cmpgt_epi32(truncated, top);
  return _mm_or_si128(_mm_and_si128(over, top), _mm_andnot_si128(over, truncated));
}

// ---------------------------------------------------------------------------
// Direct path: two rows of four destination samples, as DirectTwoByFour does with AVX2.

struct FourLanes {
  __m128d total[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
  __m128d sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
};

struct ColumnMask {
  __m128d half[2];
};

// Column lane b holds joint column j when b <= j <= b + 2r.
inline ColumnMask ColumnMaskAt(int32_t j, int32_t r) {
  auto holds = [&](int32_t b) { return static_cast<int64_t>(b <= j && j <= b + 2 * r ? -1 : 0); };
  return ColumnMask{{_mm_castsi128_pd(_mm_set_epi64x(holds(1), holds(0))),
                     _mm_castsi128_pd(_mm_set_epi64x(holds(3), holds(2)))}};
}

// kPartial: the sample lies in the windows of some of the lanes only; the
// others add -0.0, which leaves their sums as they are.
template <bool kPartial>
inline void AddSample(FourLanes& lanes, const float* const* base, uint32_t v, const ColumnMask& columns) {
  const size_t offset = kTopValue - v;
  const __m128d value = _mm_set1_pd(static_cast<double>(v));
  const __m128d keep = _mm_set1_pd(-0.0);
  for (int h = 0; h < 2; ++h) {
    __m128d w = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(base[2 * h] + offset), _mm_load_ss(base[2 * h + 1] + offset)));
    __m128d vw = _mm_mul_pd(value, w);
    if constexpr (kPartial) {
      w = Select(columns.half[h], w, keep);
      vw = Select(columns.half[h], vw, keep);
    }
    lanes.total[h] = _mm_add_pd(lanes.total[h], w);
    lanes.sum[h] = _mm_add_pd(lanes.sum[h], vw);
  }
}

template <bool kTop, bool kBottom>
inline void AddRow(FourLanes& top, FourLanes& bottom, const float* const* base, const uint16_t* p, int32_t r) {
  const int32_t side = 2 * r + 1;
  const ColumnMask all{};
  auto partial = [&](int32_t j) {
    const uint32_t v = ClampedSample(p[j]);
    const ColumnMask columns = ColumnMaskAt(j, r);
    if constexpr (kTop) AddSample<true>(top, base, v, columns);
    if constexpr (kBottom) AddSample<true>(bottom, base + 4, v, columns);
  };
  int32_t j = 0;
  for (; j < 3; ++j) partial(j);
  for (; j < side; ++j) {
    const uint32_t v = ClampedSample(p[j]);
    if constexpr (kTop) AddSample<false>(top, base, v, all);
    if constexpr (kBottom) AddSample<false>(bottom, base + 4, v, all);
  }
  for (; j < side + 3; ++j) partial(j);
}

inline void StoreDirect(const FourLanes& lanes, uint16_t* out) {
  const __m128d half = _mm_set1_pd(0.5);
  const __m128i low = _mm_cvttpd_epi32(_mm_add_pd(_mm_div_pd(lanes.sum[0], lanes.total[0]), half));
  const __m128i high = _mm_cvttpd_epi32(_mm_add_pd(_mm_div_pd(lanes.sum[1], lanes.total[1]), half));
  alignas(16) int32_t results[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(results), ClampToTop(_mm_unpacklo_epi64(low, high)));
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint16_t>(results[k]);
}

void DirectTwoByFour(const Job& job, int32_t y, int32_t x) {
  const int32_t r = job.radius;
  const float* base[8];
  TwoByFourBases(job, y, x, base);
  FourLanes top, bottom;
  AddRow<true, false>(top, bottom, base, job.source.Row(y - r) + x - r, r);
  for (int32_t i = 1; i <= 2 * r; ++i) AddRow<true, true>(top, bottom, base, job.source.Row(y - r + i) + x - r, r);
  AddRow<false, true>(top, bottom, base, job.source.Row(y + r + 1) + x - r, r);
  StoreDirect(top, job.destination.Row(y) + x);
  StoreDirect(bottom, job.destination.Row(y + 1) + x);
}

// ---------------------------------------------------------------------------
// Histogram path: the blocks of range_blur16_blocks.h with an SSE2 evaluation.

using Histogram = BlockHistogram<PlainListOps>;

template <bool kMasked, bool kWideProducts>
void EvaluateBlock(const Histogram& histogram, const uint32_t* centres, int m, uint16_t* out) {
  const BlockScratch& s = histogram.scratch();
  // Masked values are counted by value / 16.
  constexpr uint32_t shift = kMasked ? 4 : 0;
  // Entry c - v of the table is entry (c >> shift) - index of the
  // evaluation's table, reached from each lane's base at top - index.
  const uint32_t top = kTopValue >> shift;
  const float* table = histogram.Weights();
  const float* base[kLanes];
  for (int k = 0; k < kLanes; ++k) base[k] = table + (centres[k] >> shift) - top;
  const uint32_t length = histogram.length();
  const __m128 keep = _mm_set1_ps(-0.0f);
  __m128 total[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  __m128 sum[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
  for (uint32_t i = 0; i < length; ++i) {
    ListEntry entry;
    if (!DecodeListEntry<kMasked>(s, s.list[i], entry)) continue;
    const uint32_t index = entry.index, slot = entry.slot, shared = entry.shared;
    const uint32_t v = index << shift;
    const size_t offset = top - index;
    const __m128i* lanes = reinterpret_cast<const __m128i*>(&s.lanes[slot]);
    for (int h = 0; h < 2; ++h) {
      const __m128i n = _mm_add_epi32(_mm_load_si128(lanes + h), _mm_set1_epi32(static_cast<int>(shared)));
      const float* const* b = base + 4 * h;
      const __m128 w = _mm_movelh_ps(_mm_unpacklo_ps(_mm_load_ss(b[0] + offset), _mm_load_ss(b[1] + offset)),
                                     _mm_unpacklo_ps(_mm_load_ss(b[2] + offset), _mm_load_ss(b[3] + offset)));
      const __m128 skip = _mm_castsi128_ps(_mm_cmpeq_epi32(n, _mm_setzero_si128()));
      total[h] = _mm_add_ps(total[h], Select(skip, keep, _mm_mul_ps(_mm_cvtepi32_ps(n), w)));
      __m128 product;
      if constexpr (kWideProducts) {
        const __m128d vd = _mm_set1_pd(static_cast<double>(v));
        const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(n), vd));
        const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(n, 0xEE)), vd));
        product = _mm_movelh_ps(low, high);
      } else {
        // n < 65536 and v <= 32768: the 32-bit products of the even and odd
        // lanes, put back in lane order.
        const __m128i vv = _mm_set1_epi32(static_cast<int>(v));
        const __m128i even = _mm_mul_epu32(n, vv);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(n, 32), vv);
        product = _mm_cvtepi32_ps(
            _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08)));
      }
      sum[h] = _mm_add_ps(sum[h], Select(skip, keep, _mm_mul_ps(product, w)));
    }
    if constexpr (kMasked) {
      __m128i* clear = reinterpret_cast<__m128i*>(&histogram.LanesToClear()[slot]);
      _mm_store_si128(clear, _mm_setzero_si128());
      _mm_store_si128(clear + 1, _mm_setzero_si128());
    }
  }
  alignas(16) int32_t results[kLanes];
  for (int h = 0; h < 2; ++h)
    _mm_store_si128(reinterpret_cast<__m128i*>(results + 4 * h),
                    ClampToTop(_mm_cvttps_epi32(_mm_div_ps(sum[h], total[h]))));
  for (int k = 0; k < m; ++k) out[k] = static_cast<uint16_t>(results[k]);
}

// Kept out of line so that the scratch is on the stack only on this path.
__attribute__((noinline)) void HistogramBlocksSse2(const Job& job) {
  BlockScratch scratch;
  HistogramInBlocksByVariant<PlainListOps>(
      job, scratch, [](auto masked, auto wideProducts, const Histogram& h, const uint32_t* centres, int m, uint16_t* out) {
        EvaluateBlock<decltype(masked)::value, decltype(wideProducts)::value>(h, centres, m, out);
      });
}

}  // namespace

void DirectSse2(const Job& job) {
  int32_t y = 0;
  for (; y + 2 <= job.rows; y += 2) {
    int32_t x = 0;
    for (; x + 4 <= job.columns; x += 4) DirectTwoByFour(job, y, x);
    DirectPixelsScalar(job, y, x, job.columns);
    DirectPixelsScalar(job, y + 1, x, job.columns);
  }
  if (y < job.rows) DirectPixelsScalar(job, y, 0, job.columns);
}

void HistogramSse2(const Job& job) {
  if (job.radius > kBlockMaxRadius) {
    HistogramScalar(job);
  } else {
    HistogramBlocksSse2(job);
  }
}

}  // namespace brisan::range_blur16
