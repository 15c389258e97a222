// RangeBlur16's histogram path with AVX2: the blocks of
// range_blur16_blocks.h, their list compacted with gathers and byte
// shuffles, and each block's eight samples evaluated in the lanes of one
// vector, every lane doing exactly the scalar path's arithmetic in the
// scalar path's order.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "rangeblur/range_blur16_avx2.h"
#include "rangeblur/range_blur16_blocks.h"
#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {

namespace {

// The list's compaction (see PlainListOps) with AVX2: the entries to look
// at found with gathers, the kept ones moved with byte shuffles.
struct Avx2ListOps {
  // For each pattern of dropped entries among eight: the byte shuffle that
  // gathers the kept ones at the front.
  struct CompressTable {
    alignas(16) uint8_t shuffle[256][16];
  };
  static constexpr CompressTable MakeCompressTable() {
    CompressTable t{};
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int k = 0; k < 8; ++k) {
        if ((m >> k) & 1) continue;
        t.shuffle[m][2 * n] = static_cast<uint8_t>(2 * k);
        t.shuffle[m][2 * n + 1] = static_cast<uint8_t>(2 * k + 1);
        ++n;
      }
      for (; n < 8; ++n) t.shuffle[m][2 * n] = t.shuffle[m][2 * n + 1] = 0x80;
    }
    return t;
  }

  // Entries that compaction must look at among list[base] to list[base + 63]:
  // zero-count values and ghost codes, as a bit per entry. Entries past the
  // end are read but masked off by the caller; their codes still index
  // inside zeroBits (or are clamped).
  static uint64_t Found(const BlockScratch& s, bool masked, const uint16_t* list, uint32_t base) {
    uint64_t found = 0;
    for (int g = 0; g < 8; ++g) {
      const __m256i code =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(list + base + 8 * g)));
      __m256i look8;
      if (masked) {
        const __m256i ghostCode = _mm256_set1_epi32(kGhostCode);
        const __m256i counts = _mm256_i32gather_epi32(reinterpret_cast<const int*>(s.counts),
                                                      _mm256_min_epu32(code, ghostCode), 4);
        const __m256i zero = _mm256_cmpeq_epi32(_mm256_and_si256(counts, _mm256_set1_epi32(kCountMask)),
                                                _mm256_setzero_si256());
        look8 = _mm256_or_si256(zero, _mm256_cmpgt_epi32(code, ghostCode));
      } else {
        const __m256i words =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(s.zeroBits), _mm256_srli_epi32(code, 5), 4);
        // Bit (code & 31) moved up to bit 31 in one shift: 31 - (code & 31) is ~code & 31.
        look8 = _mm256_sllv_epi32(words, _mm256_andnot_si256(code, _mm256_set1_epi32(31)));
      }
      found |= static_cast<uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(look8))) << (8 * g);
    }
    return found;
  }

  // Compaction, 64 entries at a time: the entries to look at are found with
  // gathers, `special` decides each of them (and may rewrite its code), and
  // the kept entries of the 64 are moved down eight at a time with a byte
  // shuffle. Stores of eight entries at `kept` never reach past the eight
  // just loaded, since kept never passes the read position.
  template <typename Histogram, typename Special>
  static void CompactList(Histogram& h, Special special) {
    const uint32_t length = h.state_.length;
    static constexpr CompressTable kCompress = MakeCompressTable();
    constexpr uint32_t capacity = sizeof h.s_.list / sizeof h.s_.list[0];
    uint16_t* list = h.s_.list;
    uint32_t kept = 0;
    for (uint32_t base = 0; base < length; base += 64) {
      const uint32_t count = length - base < 64 ? length - base : 64;
      const bool wide = base + 64 <= capacity;
      uint64_t found = wide ? Found(h.s_, h.masked_, list, base) : FoundScalar(h.s_, h.masked_, list, base, count);
      const uint64_t inside = count < 64 ? (uint64_t{1} << count) - 1 : ~uint64_t{0};
      found &= inside;
      uint64_t drop = ~inside;
      uint32_t dropped = 0;
      for (; found != 0; found &= found - 1) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctzll(found));
        uint16_t& code = list[base + k];
        if (!special(code, kept + k - dropped)) {
          drop |= uint64_t{1} << k;
          ++dropped;
        }
      }
      if (drop == ~inside && kept == base) {
        kept += count;  // nothing dropped and nothing to move
        continue;
      }
      if (wide) {
        for (uint32_t g = 0; g < count; g += 8) {
          const uint32_t m = static_cast<uint32_t>(drop >> g) & 0xFF;
          const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + base + g));
          const __m128i packed =
              _mm_shuffle_epi8(eight, _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.shuffle[m])));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(list + kept), packed);
          kept += 8 - static_cast<uint32_t>(__builtin_popcount(m));
        }
      } else {
        for (uint32_t k = 0; k < count; ++k) {
          list[kept] = list[base + k];
          kept += static_cast<uint32_t>((drop >> k) & 1) ^ 1u;
        }
      }
    }
    h.state_.length = kept;
    h.state_.dropCount = 0;
  }

  static bool AnyCount(const LaneCounts& lanes) {
    const __m256i v = reinterpret_cast<__m256i>(lanes);
    return !_mm256_testz_si256(v, v);
  }
};

using Histogram = BlockHistogram<Avx2ListOps>;

// The weights of lanes 0 to 7 for one value: one load per lane at `offset`
// from the lane's base, which its centre value sets.
struct LaneWeights {
  const float* base[kLanes];

  __m256 At(size_t offset) const {
    const __m128 low = FourWeights(base[0] + offset, base[1] + offset, base[2] + offset, base[3] + offset);
    const __m128 high = FourWeights(base[4] + offset, base[5] + offset, base[6] + offset, base[7] + offset);
    return _mm256_set_m128(high, low);
  }
};

// Eight weights times kWeightScale, made without multiplying a subnormal
// (which is what is slow): a normal weight gets 24 added to its exponent, a
// subnormal one m * 2^-149 (or a zero) becomes m * 2^-125 from the integer m.
// Right for finite weights below 2^68, as ScalableWeights requires.
inline __m256 ScaledWeights(__m256 w) {
  const __m256i bits = _mm256_castps_si256(w);
  const __m256i exponent = _mm256_and_si256(bits, _mm256_set1_epi32(0x7F800000));
  const __m256i small = _mm256_cmpeq_epi32(exponent, _mm256_setzero_si256());
  const __m256 normal = _mm256_castsi256_ps(_mm256_add_epi32(bits, _mm256_set1_epi32(24 << 23)));
  const __m256 magnitude =
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF))), _mm256_set1_ps(0x1p-125f));
  const __m256 subnormal = _mm256_or_ps(magnitude, _mm256_and_ps(w, _mm256_set1_ps(-0.0f)));
  return _mm256_blendv_ps(normal, subnormal, _mm256_castsi256_ps(small));
}
static_assert(kWeightScale == 0x1p24f, "ScaledWeights adds 24 to exponents");

// The open block's samples, one per lane, each over the list in list order:
// total += n * w and sum += (n * v) * w for every entry whose count n in
// that lane is not 0, all in single precision. With kFinite every weight of
// the table is finite: a lane whose count is 0 then adds 0 * w, a zero,
// which leaves a nonzero sum as it is and can only change the sign of a zero
// sum, and the stored result is the same for either sign of a zero sum or
// total (0 / total, or a division by zero, both store 0). Otherwise such a
// lane must add nothing, as 0 * w is not a number for an infinite w.
//
// kScaled (full precision, finite tables that ScalableWeights allows) takes
// every weight times kWeightScale, as the masked values' own table holds them.
template <bool kMasked, bool kWideProducts, bool kFinite, bool kScaled = false>
void EvaluateBlock(const Histogram& histogram, const uint32_t* centres, int m, uint16_t* out) {
  const BlockScratch& s = histogram.scratch();
  // Masked values are counted by value / 16.
  constexpr uint32_t shift = kMasked ? 4 : 0;
  // Entry c - v of the table is entry (c >> shift) - index of the
  // evaluation's table, reached from each lane's base at top - index.
  const uint32_t top = kTopValue >> shift;
  const float* table = histogram.Weights();
  LaneWeights lane;
  for (int k = 0; k < kLanes; ++k) lane.base[k] = table + (centres[k] >> shift) - top;
  const uint32_t length = histogram.length();
  // A lane whose count is 0 adds -0.0, which leaves every sum as it is.
  const __m256 keep = _mm256_set1_ps(-0.0f);
  __m256 total = _mm256_setzero_ps();
  __m256 sum = _mm256_setzero_ps();
  for (uint32_t i = 0; i < length; ++i) {
    ListEntry entry;
    if (!DecodeListEntry<kMasked>(s, s.list[i], entry)) continue;
    const uint32_t index = entry.index, slot = entry.slot, shared = entry.shared;
    const __m256i n = _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(&s.lanes[slot])),
                                       _mm256_set1_epi32(static_cast<int>(shared)));
    if constexpr (kMasked)
      _mm256_store_si256(reinterpret_cast<__m256i*>(&histogram.LanesToClear()[slot]), _mm256_setzero_si256());
    const uint32_t v = index << shift;
    __m256 w = lane.At(top - index);
    if constexpr (kScaled) w = ScaledWeights(w);
    const __m256 skip = _mm256_castsi256_ps(_mm256_cmpeq_epi32(n, _mm256_setzero_si256()));
    if constexpr (kFinite) {
      total = _mm256_add_ps(total, _mm256_mul_ps(_mm256_cvtepi32_ps(n), w));
    } else {
      total = _mm256_add_ps(total, _mm256_blendv_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(n), w), keep, skip));
    }
    __m256 product;
    if constexpr (kWideProducts) {
      // n * v needs more than 31 bits: exact in double, rounded once.
      const __m256d vd = _mm256_set1_pd(static_cast<double>(v));
      const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(n)), vd));
      const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(n, 1)), vd));
      product = _mm256_set_m128(high, low);
    } else {
      product = _mm256_cvtepi32_ps(_mm256_mullo_epi32(n, _mm256_set1_epi32(static_cast<int>(v))));
    }
    if constexpr (kFinite) {
      sum = _mm256_add_ps(sum, _mm256_mul_ps(product, w));
    } else {
      sum = _mm256_add_ps(sum, _mm256_blendv_ps(_mm256_mul_ps(product, w), keep, skip));
    }
  }
  const __m256i truncated = _mm256_cvttps_epi32(_mm256_div_ps(sum, total));
  const __m128i low = ClampToTop(_mm256_castsi256_si128(truncated));
  const __m128i high = ClampToTop(_mm256_extracti128_si256(truncated, 1));
  alignas(16) uint16_t results[kLanes];
  _mm_store_si128(reinterpret_cast<__m128i*>(results), _mm_packus_epi32(low, high));
  for (int k = 0; k < m; ++k) out[k] = results[k];
}

// For a finite table: the smallest |d| whose entry d is subnormal, if the
// whole table may be scaled (ScalableWeights) and has such entries; else
// kNoSubnormals. Costs another read of the table.
constexpr int32_t kNoSubnormals = INT32_MAX;
int32_t NearestSubnormal(const Job& job) {
  const float* zero = job.weights;
  if (!ScalableWeights(zero - kTopValue, 2 * static_cast<int>(kTopValue) + 1, 1)) return kNoSubnormals;
  for (int32_t d = 1; d <= int32_t{kTopValue}; ++d) {
    for (const float* entry : {zero + d, zero - d}) {
      uint32_t bits;
      std::memcpy(&bits, entry, 4);
      if ((bits & 0x7F800000u) == 0 && (bits & 0x007FFFFFu) != 0) return d;
    }
  }
  return kNoSubnormals;
}

// The spread of the open block's centres: where it is wide, the windows
// likely hold values far enough from the centres to meet subnormal weights.
inline int32_t CentreSpread(const uint32_t* centres, int m) {
  uint32_t least = centres[0], most = centres[0];
  for (int k = 1; k < m; ++k) {
    least = std::min(least, centres[k]);
    most = std::max(most, centres[k]);
  }
  return static_cast<int32_t>(most - least);
}

// Whether all 65537 entries of the weight table are finite. Worth its 256
// KiB of reads (about the cost of evaluating ten samples) only for calls that
// evaluate many samples.
bool FiniteTable(const Job& job) {
  if (static_cast<int64_t>(job.rows) * job.columns < kFiniteCheckSamples) return false;
  const float* first = job.weights - kTopValue;
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  __m256i infinite = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= 2 * static_cast<int>(kTopValue) + 1; i += 8) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
    infinite = _mm256_or_si256(infinite, _mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent));
  }
  bool finite = _mm256_testz_si256(infinite, infinite) != 0;
  for (; i < 2 * static_cast<int>(kTopValue) + 1; ++i) {
    uint32_t bits;
    std::memcpy(&bits, first + i, 4);
    finite = finite && (bits & 0x7F800000u) != 0x7F800000u;
  }
  return finite;
}

// Kept out of line so that the scratch is on the stack only on this path.
__attribute__((noinline)) void HistogramBlocksAvx2(const Job& job) {
  BlockScratch scratch;
  const bool finite = FiniteTable(job);
  // Full precision reads the host's table, whose subnormal entries are then
  // scaled as they are read, in blocks likely to meet them. (Masked values
  // have a scaled table of their own.)
  const int32_t nearestSubnormal = finite && job.valueMask == 0xFFFFu ? NearestSubnormal(job) : kNoSubnormals;
  HistogramInBlocksByVariant<Avx2ListOps>(
      job, scratch,
      [finite, nearestSubnormal](auto masked, auto wideProducts, const Histogram& h, const uint32_t* centres, int m,
                                 uint16_t* out) {
        constexpr bool isMasked = decltype(masked)::value, w = decltype(wideProducts)::value;
        if (!isMasked && nearestSubnormal != kNoSubnormals && CentreSpread(centres, m) >= nearestSubnormal) {
          EvaluateBlock<isMasked, w, true, true>(h, centres, m, out);
        } else if (finite) {
          EvaluateBlock<isMasked, w, true>(h, centres, m, out);
        } else {
          EvaluateBlock<isMasked, w, false>(h, centres, m, out);
        }
      });
}

}  // namespace

void HistogramAvx2(const Job& job) {
  if (job.radius > kBlockMaxRadius) {
    HistogramScalar(job);
  } else {
    HistogramBlocksAvx2(job);
  }
}

}  // namespace brisan::range_blur16
