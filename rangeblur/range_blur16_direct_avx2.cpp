// RangeBlur16's direct path with AVX2: eight neighbouring destination
// samples in the lanes of each vector (or sixteen, in two rows or two
// blocks), every lane doing exactly the scalar path's arithmetic in the
// scalar path's order. DirectAvx2, at the end, picks the kernel.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "rangeblur/range_blur16_avx2.h"
#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {

namespace {

// The same four entries as broadcasts and blends, which the compiler turns
// into float inserts straight from memory: the direct path's sums, short of
// shuffle units, run faster so than with the integer inserts above.
inline __m128 BlendedWeights(const float* a, const float* b, const float* c, const float* d) {
  __m128 w = _mm_load_ss(a);
  w = _mm_blend_ps(w, _mm_broadcast_ss(b), 0b0010);
  w = _mm_blend_ps(w, _mm_broadcast_ss(c), 0b0100);
  return _mm_blend_ps(w, _mm_broadcast_ss(d), 0b1000);
}

// Eight destination samples in two rows of four: lane 4a + b is sample
// (y + a, x + b). Each source sample of the joint window is read once and
// weighed for all eight lanes; a lane whose window does not hold the sample
// adds -0.0, which leaves its sums as they are. Visiting the source rows top
// to bottom and each row left to right is every lane's own raster order.
struct FourLanes {
  __m256d total = _mm256_setzero_pd();
  __m256d sum = _mm256_setzero_pd();
};

// Calls store(j, v) for the samples p[0] to p[n - 1] eight at a time, v
// holding p[j] to p[j + 7], each taken as at most 32768, in 32 bits. n is at
// least 8: the last eight samples are loaded again where they overlap, so
// nothing beyond p[n - 1] is read.
template <typename Store>
[[gnu::always_inline]] inline void ForEightSamples(const uint16_t* p, int32_t n, Store store) {
  for (int32_t j = 0;; j += 8) {
    if (j + 8 > n) j = n - 8;
    store(j, LoadClamped(p + j));
    if (j + 8 >= n) break;
  }
}

// The eight samples of v as doubles, at value[j] to value[j + 7].
inline void StoreDoubles(double* value, int32_t j, __m256i v) {
  _mm256_storeu_pd(value + j, _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)));
  _mm256_storeu_pd(value + j + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)));
}

// One source row of the joint window, prepared once for all lanes: each
// sample's offset from a lane's table base (32768 - v) and v as a double.
constexpr int kMaxJointColumns = 2 * (kHistogramRadius - 1) + 8;

struct JointRow {
  alignas(32) int32_t offset[kMaxJointColumns];
  alignas(32) double value[kMaxJointColumns];

  // n is at least 8 (2r + 4 from radius 2).
  void Load(const uint16_t* p, int32_t n) {
    ForEightSamples(p, n, [&](int32_t j, __m256i v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(offset + j), _mm256_sub_epi32(_mm256_set1_epi32(kTopValue), v));
      StoreDoubles(value, j, v);
    });
  }
};

// The weights of the lanes set in kHeld (bit b for column lane b) for one
// sample; a lane whose window does not hold the sample gets -0.0 without a
// load. Both of its terms are then -0.0 (v is finite and not negative),
// which leave its sums as they are.
template <int kHeld>
inline __m128 HeldWeights(const float* const* base, size_t offset) {
  if constexpr (kHeld == 0b1111) {
    return FourWeights(base[0] + offset, base[1] + offset, base[2] + offset, base[3] + offset);
  } else {
    __m128 w = _mm_set1_ps(-0.0f);
    if constexpr ((kHeld & 0b0001) != 0) w = _mm_blend_ps(w, _mm_broadcast_ss(base[0] + offset), 0b0001);
    if constexpr ((kHeld & 0b0010) != 0) w = _mm_blend_ps(w, _mm_broadcast_ss(base[1] + offset), 0b0010);
    if constexpr ((kHeld & 0b0100) != 0) w = _mm_blend_ps(w, _mm_broadcast_ss(base[2] + offset), 0b0100);
    if constexpr ((kHeld & 0b1000) != 0) w = _mm_blend_ps(w, _mm_broadcast_ss(base[3] + offset), 0b1000);
    return w;
  }
}

template <int kHeld>
inline void AddSample(FourLanes& lanes, const float* const* base, const JointRow& row, int32_t j) {
  const __m256d w = _mm256_cvtps_pd(HeldWeights<kHeld>(base, static_cast<uint32_t>(row.offset[j])));
  const __m256d vw = _mm256_mul_pd(_mm256_broadcast_sd(row.value + j), w);
  lanes.total = _mm256_add_pd(lanes.total, w);
  lanes.sum = _mm256_add_pd(lanes.sum, vw);
}

// One source row of the joint window for the top lanes, the bottom lanes or
// both. Column lane b holds joint column j when b <= j <= b + 2r: in the
// first three joint columns the lanes b <= j, in the last three
// (j = 2r + 1 + i) the lanes b > i.
template <bool kTop, bool kBottom>
inline void AddRow(FourLanes& top, FourLanes& bottom, const float* const* base, const JointRow& joint, int32_t r) {
  const int32_t side = 2 * r + 1;
  auto add = [&]<int kHeld>(int32_t j) {
    if constexpr (kTop) AddSample<kHeld>(top, base, joint, j);
    if constexpr (kBottom) AddSample<kHeld>(bottom, base + 4, joint, j);
  };
  add.template operator()<0b0001>(0);
  add.template operator()<0b0011>(1);
  add.template operator()<0b0111>(2);
  // Two samples a step, which halves the loop's own work per sample.
#pragma GCC unroll 2
  for (int32_t j = 3; j < side; ++j) add.template operator()<0b1111>(j);
  add.template operator()<0b1110>(side);
  add.template operator()<0b1100>(side + 1);
  add.template operator()<0b1000>(side + 2);
}

inline __m128i DirectResult(const FourLanes& lanes) {
  return ClampToTop(
      _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_div_pd(lanes.sum, lanes.total), _mm256_set1_pd(0.5))));
}

// From this radius the joint window of two rows of four wastes little
// enough ((2r + 4) / (2r + 1) weighings per lane) to beat eight lanes of one
// row, which need a load of each weight's index besides the weight.
constexpr int32_t kTwoByFourRadius = 5;
static_assert(2 * kTwoByFourRadius + 4 >= 8, "JointRow::Load needs eight samples");

// Below radius 5 a row is done in chunks of a few blocks of eight
// neighbouring destination samples. Lane k of a block is sample x + k over
// its own window, which covers joint columns k to k + 2r of each window row.
// A first pass prepares the chunk's source rows and every weight's table
// index; a second pass then makes the sums, each step weighing one window
// position for all eight lanes of a block, in every lane's raster order.
// Keeping the passes apart lets the index stores finish long before their
// loads, and each weight is then a load of its index and a load of the
// entry, from one table address.
//
// A table index counts from the table's first entry: entry c - v is index
// c + 32768 - v, never negative. It is clamped into the part of the table
// that holds distinct entries: a table whose ends are runs of one value bit
// for bit (a falling table that reaches zero, say) gives the same bits at
// the run's first entry as anywhere in the run. On data whose differences
// spread over the whole range, the clamp keeps the entries looked up to the
// table's middle, which stays in the first-level cache far better.
//
// A table that is symmetric bit for bit (entry d equal to entry -d) needs
// only its half from entry 0 on: the index is then min(|c - v|, the last
// distinct entry) counted from entry 0, which halves the entries looked up
// and fits 16 bits. Such a range holds that last entry in `high` for the
// paths with 16-bit indices, and Index does not apply to it.
struct IndexRange {
  __m256i low;
  __m256i high;
  __m256i centreBias;  // added to a centre value before v is subtracted
  int32_t origin;      // of the indices, from entry 0 of the table
  bool symmetric;
  int32_t firstDistinct, lastDistinct;  // from the table's first entry

  __m256i Centres(__m256i c) const { return _mm256_add_epi32(c, centreBias); }
  // The index of the entry for centre - v, centre from Centres.
  __m256i Index(__m256i centre, __m256i v) const {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(centre, v), low), high);
  }
};

constexpr int32_t kTableEntries = 2 * int32_t{kTopValue} + 1;

// Whether entry d equals entry -d bit for bit for every d; zero is entry 0.
bool SymmetricTable(const float* zero) {
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m256i differ = _mm256_setzero_si256();
  // Entries 1 to 32768 against -1 to -32768, eight at a time.
  for (int32_t d = 1; d <= int32_t{kTopValue}; d += 8) {
    const __m256i up = _mm256_castps_si256(_mm256_loadu_ps(zero + d));
    const __m256i down =
        _mm256_permutevar8x32_epi32(_mm256_castps_si256(_mm256_loadu_ps(zero - d - 7)), reverse);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(up, down));
  }
  return _mm256_testz_si256(differ, differ) != 0;
}

// The first and the last index of the entries that are not inside a run of
// equal entries at either end of the table.
IndexRange DistinctEntries(const float* first, bool scan) {
  int32_t low = 0;
  int32_t high = kTableEntries - 1;
  bool symmetric = false;
  if (scan) {
    auto bits = [first](int32_t i) {
      int32_t b;
      std::memcpy(&b, first + i, 4);
      return b;
    };
    auto allEqual = [first](int32_t i, int32_t b) {
      const __m256i eight = _mm256_castps_si256(_mm256_loadu_ps(first + i));
      return _mm256_movemask_epi8(_mm256_cmpeq_epi32(eight, _mm256_set1_epi32(b))) == -1;
    };
    const int32_t lowBits = bits(0);
    while (low + 8 < kTableEntries && allEqual(low + 1, lowBits)) low += 8;
    while (low + 1 < kTableEntries && bits(low + 1) == lowBits) ++low;
    const int32_t highBits = bits(high);
    while (high - 8 >= 0 && allEqual(high - 8, highBits)) high -= 8;
    while (high > 0 && bits(high - 1) == highBits) --high;
    // Runs that meet: the whole table is one value.
    if (high < low) high = low;
    symmetric = SymmetricTable(first + int32_t{kTopValue});
  }
  if (symmetric) {
    // |d| up to the last distinct entry of the upper half; beyond it the
    // upper run, which equals the lower one.
    const int32_t last = std::max(high - int32_t{kTopValue}, 0);
    return IndexRange{_mm256_setzero_si256(), _mm256_set1_epi32(last), _mm256_setzero_si256(), 0, true, low, high};
  }
  return IndexRange{_mm256_set1_epi32(low), _mm256_set1_epi32(high), _mm256_set1_epi32(kTopValue),
                    -int32_t{kTopValue}, false, low, high};
}

// The scan of the table's ends reads at most the whole table once: worth it
// only when the call makes many more look-ups than that.
constexpr int64_t kScanLookUps = int64_t{1} << 20;

// Four table entries at the indices p[0] to p[3], read as two pairs.
inline __m128 FourAt(const float* table, const uint32_t* p) {
  uint64_t p01, p23;
  std::memcpy(&p01, p, 8);
  std::memcpy(&p23, p + 2, 8);
  return BlendedWeights(table + static_cast<uint32_t>(p01), table + (p01 >> 32), table + static_cast<uint32_t>(p23),
                        table + (p23 >> 32));
}

// A chunk's prepared rows and indices, for radius R and kBlocks blocks.
template <int32_t R, int kBlocks>
struct ChunkScratch {
  static constexpr int32_t kSide = 2 * R + 1;
  static constexpr int32_t kWidth = 8 * kBlocks + 2 * R;
  alignas(32) int32_t sample[kWidth];
  alignas(32) double value[kSide][kWidth];
  alignas(32) uint32_t index[kBlocks][kSide * kSide][8];
};

// Destination samples x to x + 8 * blocks - 1 of row y, blocks at most
// kBlocks.
template <int32_t R, int kBlocks>
void DirectChunk(const Job& job, const IndexRange& range, int32_t y, int32_t x, int blocks) {
  using Scratch = ChunkScratch<R, kBlocks>;
  constexpr int32_t side = Scratch::kSide;
  const int32_t width = 8 * blocks + 2 * R;
  const float* table = job.weights + range.origin;
  Scratch s;
  const uint16_t* centreRow = job.source.Row(y) + x;
  __m256i centres[kBlocks];
  for (int b = 0; b < blocks; ++b)
    centres[b] = range.Centres(LoadClamped(centreRow + 8 * b));
  for (int32_t i = 0; i < side; ++i) {
    const uint16_t* p = job.source.Row(y - R + i) + x - R;
    // width is at least 10.
    ForEightSamples(p, width, [&](int32_t j, __m256i v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.sample + j), v);
      StoreDoubles(s.value[i], j, v);
    });
    for (int b = 0; b < blocks; ++b) {
      for (int32_t dx = 0; dx < side; ++dx) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.sample + 8 * b + dx));
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.index[b][i * side + dx]),
                           range.Index(centres[b], v));
      }
    }
  }
  uint16_t* out = job.destination.Row(y) + x;
  for (int b = 0; b < blocks; ++b) {
    FourLanes low, high;
    for (int32_t i = 0; i < side; ++i) {
      const double* value = s.value[i] + 8 * b;
      const uint32_t(*index)[8] = s.index[b] + i * side;
      for (int32_t dx = 0; dx < side; ++dx) {
        const __m256d wLow = _mm256_cvtps_pd(FourAt(table, index[dx]));
        const __m256d wHigh = _mm256_cvtps_pd(FourAt(table, index[dx] + 4));
        low.total = _mm256_add_pd(low.total, wLow);
        low.sum = _mm256_add_pd(low.sum, _mm256_mul_pd(_mm256_loadu_pd(value + dx), wLow));
        high.total = _mm256_add_pd(high.total, wHigh);
        high.sum = _mm256_add_pd(high.sum, _mm256_mul_pd(_mm256_loadu_pd(value + dx + 4), wHigh));
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * b),
                     _mm_packus_epi32(DirectResult(low), DirectResult(high)));
  }
}

// Four table entries at the 16-bit indices p[0] to p[3], read as two pairs:
// each pair's indices are then its low half and a shift, with no masks. The
// empty statement keeps each pair in a register, where the compiler would
// otherwise read the pair from memory once for each of its halves.
inline __m128 FourAtHalved(const float* table, const uint16_t* p) {
  uint32_t p01, p23;
  std::memcpy(&p01, p, 4);
  std::memcpy(&p23, p + 2, 4);
  asm("" : "+r"(p01), "+r"(p23));
  return BlendedWeights(table + (p01 & 0xFFFF), table + (p01 >> 16), table + (p23 & 0xFFFF), table + (p23 >> 16));
}

// Eight lanes' raster-order sums. Weights::At brings the weights of four
// lanes from their table indices, which are 32-bit, or 16-bit for a
// symmetric table.
template <typename Weights>
struct EightLanesBy {
  using Index = typename Weights::Index;
  FourLanes low, high;

  void Add(const float* table, const Index* index, const double* value) {
    const __m256d wLow = _mm256_cvtps_pd(Weights::At(table, index));
    const __m256d wHigh = _mm256_cvtps_pd(Weights::At(table, index + 4));
    low.total = _mm256_add_pd(low.total, wLow);
    low.sum = _mm256_add_pd(low.sum, _mm256_mul_pd(_mm256_loadu_pd(value), wLow));
    high.total = _mm256_add_pd(high.total, wHigh);
    high.sum = _mm256_add_pd(high.sum, _mm256_mul_pd(_mm256_loadu_pd(value + 4), wHigh));
  }
  void Store(uint16_t* out) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(DirectResult(low), DirectResult(high)));
  }
};

struct WideIndexWeights {
  using Index = uint32_t;
  static __m128 At(const float* table, const uint32_t* p) { return FourAt(table, p); }
};
struct HalvedIndexWeights {
  using Index = uint16_t;
  static __m128 At(const float* table, const uint16_t* p) { return FourAtHalved(table, p); }
};
using EightLanes = EightLanesBy<WideIndexWeights>;
using EightHalvedLanes = EightLanesBy<HalvedIndexWeights>;

// The chunks for a table symmetric bit for bit: the indices
// min(|c - v|, last distinct entry) fit 16 bits, so that one vector of
// indices serves sixteen lanes (two neighbouring blocks) and each 32-bit load
// of the sums brings two of them.
template <int32_t R, int kBlocks>
struct HalvedChunkScratch {
  static_assert(kBlocks % 2 == 0, "blocks in pairs");
  static constexpr int32_t kSide = 2 * R + 1;
  static constexpr int32_t kWidth = 8 * kBlocks + 2 * R;
  // Lanes 0 to 7 for the first block of a pair, 8 to 15 for the second.
  alignas(32) uint16_t index[kBlocks / 2][kSide * kSide][16];
};

// The width samples at p, each taken as at most 32768, as doubles.
inline void ConvertRow(const uint16_t* p, int32_t width, double* value) {
  // width is at least 10.
  ForEightSamples(p, width, [&](int32_t j, __m256i v) { StoreDoubles(value, j, v); });
}

// Destination samples x to x + 8 * blocks - 1 of row y, blocks at most
// kBlocks, with valueRows[i] the samples of source row y - R + i as doubles
// from column x - R.
template <int32_t R, int kBlocks>
void DirectChunkHalvedSums(const Job& job, const IndexRange& range, int32_t y, int32_t x, int blocks,
                           const double* const* valueRows) {
  using Scratch = HalvedChunkScratch<R, kBlocks>;
  constexpr int32_t side = Scratch::kSide;
  const float* table = job.weights;
  const __m256i last = _mm256_set1_epi16(static_cast<short>(_mm256_cvtsi256_si32(range.high)));
  Scratch s;
  const uint16_t* centreRow = job.source.Row(y) + x;
  // Blocks 2p and 2p + 1 in one vector; an odd last block alone in the
  // lower half.
  __m256i centres[kBlocks / 2];
  for (int b = 0; b < blocks; b += 2) {
    const __m128i first = LoadClamped16(centreRow + 8 * b);
    const __m128i second = b + 1 < blocks ? LoadClamped16(centreRow + 8 * b + 8) : _mm_setzero_si128();
    centres[b / 2] = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
  }
  for (int32_t i = 0; i < side; ++i) {
    // The samples straight from the source, nothing beyond the chunk's
    // 8 * blocks + 2R columns.
    const uint16_t* p = job.source.Row(y - R + i) + x - R;
    for (int b = 0; b < blocks; b += 2) {
      const __m256i c = centres[b / 2];
      if (b + 1 < blocks) {
        for (int32_t dx = 0; dx < side; ++dx) {
          const __m256i v = _mm256_min_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * b + dx)),
                                             _mm256_set1_epi16(static_cast<short>(kTopValue)));
          // |c - v| of two values in 0 to 32768, exact in 16 unsigned bits.
          const __m256i d = _mm256_sub_epi16(_mm256_max_epu16(c, v), _mm256_min_epu16(c, v));
          _mm256_store_si256(reinterpret_cast<__m256i*>(s.index[b / 2][i * side + dx]), _mm256_min_epu16(d, last));
        }
      } else {
        const __m128i c8 = _mm256_castsi256_si128(c);
        for (int32_t dx = 0; dx < side; ++dx) {
          const __m128i v = LoadClamped16(p + 8 * b + dx);
          const __m128i d = _mm_sub_epi16(_mm_max_epu16(c8, v), _mm_min_epu16(c8, v));
          _mm_store_si128(reinterpret_cast<__m128i*>(s.index[b / 2][i * side + dx]),
                          _mm_min_epu16(d, _mm256_castsi256_si128(last)));
        }
      }
    }
  }
  uint16_t* out = job.destination.Row(y) + x;
  // The blocks of a pair side by side, which gives the processor twice the
  // independent sums to overlap.
  int b = 0;
  for (; b + 2 <= blocks; b += 2) {
    EightHalvedLanes first, second;
    for (int32_t i = 0; i < side; ++i) {
      const double* value = valueRows[i] + 8 * b;
      const uint16_t(*index)[16] = s.index[b / 2] + i * side;
#pragma GCC unroll 2
      for (int32_t dx = 0; dx < side; ++dx) {
        first.Add(table, index[dx], value + dx);
        second.Add(table, index[dx] + 8, value + 8 + dx);
      }
    }
    first.Store(out + 8 * b);
    second.Store(out + 8 * b + 8);
  }
  if (b < blocks) {
    EightHalvedLanes lanes;
    for (int32_t i = 0; i < side; ++i) {
      const double* value = valueRows[i] + 8 * b;
      const uint16_t(*index)[16] = s.index[b / 2] + i * side;
#pragma GCC unroll 2
      for (int32_t dx = 0; dx < side; ++dx) lanes.Add(table, index[dx], value + dx);
    }
    lanes.Store(out + 8 * b);
  }
}

template <int32_t R, int kBlocks>
void DirectChunkHalved(const Job& job, const IndexRange& range, int32_t y, int32_t x, int blocks) {
  constexpr int32_t side = 2 * R + 1;
  alignas(32) double value[side][8 * kBlocks + 2 * R];
  const double* rows[side];
  for (int32_t i = 0; i < side; ++i) {
    ConvertRow(job.source.Row(y - R + i) + x - R, 8 * blocks + 2 * R, value[i]);
    rows[i] = value[i];
  }
  DirectChunkHalvedSums<R, kBlocks>(job, range, y, x, blocks, rows);
}

// Whole chunks from column x, all rows top to bottom: each source row is
// converted once, into a ring of the window's rows, where chunks of one row
// convert every row once for each of the 2R + 1 windows that hold it.
template <int32_t R, int kBlocks>
void DirectChunkColumnHalved(const Job& job, const IndexRange& range, int32_t x) {
  constexpr int32_t side = 2 * R + 1;
  constexpr int32_t kWidth = 8 * kBlocks + 2 * R;
  // Rows asked for this far ahead: going down the columns defeats the
  // processor's own prefetching of the source.
  constexpr int32_t kAhead = 6;
  alignas(32) double ring[side][kWidth];
  // Slot (yy + R) mod side holds source row yy.
  for (int32_t i = 0; i < side - 1; ++i) ConvertRow(job.source.Row(i - R) + x - R, kWidth, ring[i]);
  int32_t first = 0;  // the slot of source row y - R
  for (int32_t y = 0; y < job.rows; ++y) {
    {
      const int32_t ahead = std::min(y + R + kAhead, job.rows - 1 + R);
      const char* p = reinterpret_cast<const char*>(job.source.Row(ahead) + x - R);
      for (int32_t b = 0; b < kWidth * 2; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
      _mm_prefetch(p + kWidth * 2 - 1, _MM_HINT_T0);
    }
    const int32_t newest = first == 0 ? side - 1 : first - 1;  // the slot of source row y + R
    ConvertRow(job.source.Row(y + R) + x - R, kWidth, ring[newest]);
    const double* rows[side];
    for (int32_t i = 0, slot = first; i < side; ++i, slot = slot + 1 == side ? 0 : slot + 1) rows[i] = ring[slot];
    DirectChunkHalvedSums<R, kBlocks>(job, range, y, x, kBlocks, rows);
    first = first + 1 == side ? 0 : first + 1;
  }
}

// With a symmetric table the chunks' 16-bit indices fit the first-level
// cache also at radius 5, where the chunks waste nothing on columns that some
// lanes' windows do not hold.
constexpr int32_t kHalvedChunkRadius = 5;

template <int32_t R>
void DirectChunks(const Job& job, const IndexRange& range) {
  // More blocks to a chunk where the windows are small, to spread the
  // chunk's fixed work.
  constexpr int kBlocks = R <= 2 ? 8 : 4;
  // With a symmetric table the whole chunks go down the columns first.
  const int32_t wholeChunks = range.symmetric ? job.columns / (8 * kBlocks) : 0;
  for (int32_t chunk = 0; chunk < wholeChunks; ++chunk)
    DirectChunkColumnHalved<R, kBlocks>(job, range, 8 * kBlocks * chunk);
  for (int32_t y = 0; y < job.rows; ++y) {
    int32_t x = 8 * kBlocks * wholeChunks;
    const int32_t last = job.columns - 8 * kBlocks;
    if (range.symmetric) {
      for (; x <= last; x += 8 * kBlocks) DirectChunkHalved<R, kBlocks>(job, range, y, x, kBlocks);
    } else {
      for (; x <= last; x += 8 * kBlocks) DirectChunk<R, kBlocks>(job, range, y, x, kBlocks);
    }
    const int blocks = (job.columns - x) / 8;
    if (blocks > 0) {
      if (range.symmetric) {
        DirectChunkHalved<R, kBlocks>(job, range, y, x, blocks);
      } else {
        DirectChunk<R, kBlocks>(job, range, y, x, blocks);
      }
    }
    DirectPixelsScalar(job, y, x + 8 * blocks, job.columns);
  }
}

// Destination samples x to x + 7 of row y: lane k is sample x + k over its
// own window, which covers joint columns k to k + 2r of each window row. The
// rows are prepared before the sums start; each step weighs one window
// position for all eight lanes, in every lane's raster order.
void DirectEight(const Job& job, int32_t y, int32_t x) {
  const int32_t r = job.radius;
  const int32_t side = 2 * r + 1;
  JointRow joint[2 * (kHistogramRadius - 1) + 1];
  for (int32_t i = 0; i < side; ++i) joint[i].Load(job.source.Row(y - r + i) + x - r, side + 7);
  const float* base[8];
  const uint16_t* centreRow = job.source.Row(y) + x;
  for (int k = 0; k < 8; ++k)
    base[k] = job.weights + static_cast<int32_t>(ClampedSample(centreRow[k])) - int32_t{kTopValue};
  FourLanes low, high;
  for (int32_t i = 0; i < side; ++i) {
    const JointRow& row = joint[i];
    for (int32_t dx = 0; dx < side; ++dx) {
      const uint32_t* offset = reinterpret_cast<const uint32_t*>(row.offset + dx);
      const __m256d wLow = _mm256_cvtps_pd(FourWeights(base[0] + offset[0], base[1] + offset[1],
                                                       base[2] + offset[2], base[3] + offset[3]));
      const __m256d wHigh = _mm256_cvtps_pd(FourWeights(base[4] + offset[4], base[5] + offset[5],
                                                        base[6] + offset[6], base[7] + offset[7]));
      low.total = _mm256_add_pd(low.total, wLow);
      low.sum = _mm256_add_pd(low.sum, _mm256_mul_pd(_mm256_loadu_pd(row.value + dx), wLow));
      high.total = _mm256_add_pd(high.total, wHigh);
      high.sum = _mm256_add_pd(high.sum, _mm256_mul_pd(_mm256_loadu_pd(row.value + dx + 4), wHigh));
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(job.destination.Row(y) + x),
                   _mm_packus_epi32(DirectResult(low), DirectResult(high)));
}

// Destination samples x to x + 3 of rows y and y + 1.
void DirectTwoByFour(const Job& job, int32_t y, int32_t x) {
  const int32_t r = job.radius;
  const float* base[8];
  TwoByFourBases(job, y, x, base);
  // Every row is prepared before the sums start, so that its stores are
  // done before they are read.
  JointRow joint[2 * (kHistogramRadius - 1) + 2];
  for (int32_t i = 0; i <= 2 * r + 1; ++i) joint[i].Load(job.source.Row(y - r + i) + x - r, 2 * r + 4);
  FourLanes top, bottom;
  // Row 0 of the joint window belongs to the top lanes only, row 2r + 1 to
  // the bottom lanes only.
  AddRow<true, false>(top, bottom, base, joint[0], r);
  for (int32_t i = 1; i <= 2 * r; ++i) AddRow<true, true>(top, bottom, base, joint[i], r);
  AddRow<false, true>(top, bottom, base, joint[2 * r + 1], r);
  const __m128i packed = _mm_packus_epi32(DirectResult(top), DirectResult(bottom));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(job.destination.Row(y) + x), packed);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(job.destination.Row(y + 1) + x), _mm_unpackhi_epi64(packed, packed));
}

// From radius 5, where the indices of a whole block would no longer fit the
// first-level cache: destination samples x to x + 7 of rows y and y + 1,
// sixteen lanes as in the chunks, whose windows share all but one source
// row. Each source row is prepared once for both rows of lanes, with both
// sets of indices.
//
// The window rows of both rows of lanes, with rows prepared two ahead in a
// ring of three (row i + 2 goes into the slot of row i - 1, whose sums are
// done), so that the stores of a row are done long before its loads:
// load(row, i) prepares window row i, and add<kTop, kBottom>(row)
// weighs a prepared row for the top lanes, the bottom lanes or both. Window
// row i belongs to the top lanes for i <= 2r, to the bottom lanes for i >= 1.
template <typename Row, typename Load, typename Add>
[[gnu::always_inline]] inline void SumPairRows(int32_t side, Load load, Add add) {
  constexpr int32_t kRing = 3;
  Row ring[kRing];
  load(ring[0], 0);
  load(ring[1], 1);
  for (int32_t i = 0; i <= side; ++i) {
    if (i + 2 <= side) load(ring[(i + 2) % kRing], i + 2);
    const Row& row = ring[i % kRing];
    if (i == 0) {
      add.template operator()<true, false>(row);
    } else if (i < side) {
      add.template operator()<true, true>(row);
    } else {
      add.template operator()<false, true>(row);
    }
  }
}

struct IndexedPairRow {
  alignas(32) int32_t sample[kMaxJointColumns];
  alignas(32) double value[kMaxJointColumns];
  alignas(32) uint32_t index[2][2 * (kHistogramRadius - 1) + 1][8];

  void Load(const uint16_t* p, int32_t side, const __m256i* centres, const IndexRange& range) {
    ForEightSamples(p, side + 7, [&](int32_t j, __m256i v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sample + j), v);
      StoreDoubles(value, j, v);
    });
    for (int32_t dx = 0; dx < side; ++dx) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sample + dx));
      _mm256_store_si256(reinterpret_cast<__m256i*>(index[0][dx]), range.Index(centres[0], v));
      _mm256_store_si256(reinterpret_cast<__m256i*>(index[1][dx]), range.Index(centres[1], v));
    }
  }
};

void DirectSixteenIndexed(const Job& job, const IndexRange& range, int32_t y, int32_t x) {
  const int32_t r = job.radius;
  const int32_t side = 2 * r + 1;
  const float* table = job.weights + range.origin;
  const __m256i centres[2] = {range.Centres(LoadClamped(job.source.Row(y) + x)),
                              range.Centres(LoadClamped(job.source.Row(y + 1) + x))};
  EightLanes top, bottom;
  SumPairRows<IndexedPairRow>(
      side, [&](IndexedPairRow& row, int32_t i) { row.Load(job.source.Row(y - r + i) + x - r, side, centres, range); },
      [&]<bool kTop, bool kBottom>(const IndexedPairRow& row) {
        for (int32_t dx = 0; dx < side; ++dx) {
          if constexpr (kTop) top.Add(table, row.index[0][dx], row.value + dx);
          if constexpr (kBottom) bottom.Add(table, row.index[1][dx], row.value + dx);
        }
      });
  top.Store(job.destination.Row(y) + x);
  bottom.Store(job.destination.Row(y + 1) + x);
}

// The same sixteen lanes for a table symmetric bit for bit, whose indices
// min(|c - v|, last distinct entry) fit 16 bits: one vector of sixteen
// indices per window position serves both rows of lanes, made from one
// broadcast of the eight samples and four 16-bit operations, and each
// 32-bit load of the sums brings two indices.
struct HalvedPairRow {
  alignas(32) double value[kMaxJointColumns];
  // Lanes 0 to 7 for the top row's centres, 8 to 15 for the bottom row's.
  alignas(32) uint16_t index[2 * (kHistogramRadius - 1) + 1][16];

  // centres: the top row's eight centre values in the lower half, the
  // bottom row's in the upper half; last: the last distinct entry.
  void Load(const uint16_t* p, int32_t side, __m256i centres, __m256i last) {
    ConvertRow(p, side + 7, value);
    const __m256i topValue = _mm256_set1_epi16(static_cast<short>(kTopValue));
    // The samples straight from the source (nothing beyond p[side + 6]),
    // which spares the loads of stores just made.
    for (int32_t dx = 0; dx < side; ++dx) {
      const __m256i v = _mm256_min_epu16(
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + dx))), topValue);
      // |c - v| of two values in 0 to 32768, exact in 16 unsigned bits.
      const __m256i d = _mm256_sub_epi16(_mm256_max_epu16(centres, v), _mm256_min_epu16(centres, v));
      _mm256_store_si256(reinterpret_cast<__m256i*>(index[dx]), _mm256_min_epu16(d, last));
    }
  }
};

void DirectSixteenHalved(const Job& job, const IndexRange& range, int32_t y, int32_t x) {
  const int32_t r = job.radius;
  const int32_t side = 2 * r + 1;
  const float* table = job.weights;
  const __m256i centres = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadClamped16(job.source.Row(y) + x)),
                                                  LoadClamped16(job.source.Row(y + 1) + x), 1);
  const __m256i last = _mm256_set1_epi16(static_cast<short>(_mm256_cvtsi256_si32(range.high)));
  EightHalvedLanes upper, lower;
  SumPairRows<HalvedPairRow>(
      side, [&](HalvedPairRow& row, int32_t i) { row.Load(job.source.Row(y - r + i) + x - r, side, centres, last); },
      [&]<bool kTop, bool kBottom>(const HalvedPairRow& row) {
        if constexpr (kTop && kBottom) {
          // Two positions a step, which halves the loop's own work per
          // position.
#pragma GCC unroll 2
          for (int32_t dx = 0; dx < side; ++dx) {
            upper.Add(table, row.index[dx], row.value + dx);
            lower.Add(table, row.index[dx] + 8, row.value + dx);
          }
        } else {
          for (int32_t dx = 0; dx < side; ++dx) {
            if constexpr (kTop) upper.Add(table, row.index[dx], row.value + dx);
            if constexpr (kBottom) lower.Add(table, row.index[dx] + 8, row.value + dx);
          }
        }
      });
  upper.Store(job.destination.Row(y) + x);
  lower.Store(job.destination.Row(y + 1) + x);
}

// Whether the eight samples from x of rows y and y + 1 are better done with
// clamped indices: when their centres spread so far that the differences in
// their windows likely reach into the table's constant ends. Either way of
// working gives the same bits; this only picks the faster one.
inline bool SpreadCentres(const Job& job, int32_t y, int32_t x, int32_t spread) {
  const __m128i a = LoadClamped16(job.source.Row(y) + x);
  const __m128i b = LoadClamped16(job.source.Row(y + 1) + x);
  const __m128i most = _mm_max_epu16(a, b), least = _mm_min_epu16(a, b);
  // The largest value is 32768 less the smallest of 32768 - v.
  const __m128i fromTop = _mm_sub_epi16(_mm_set1_epi16(static_cast<short>(kTopValue)), most);
  const int32_t top = int32_t{kTopValue} - _mm_extract_epi16(_mm_minpos_epu16(fromTop), 0);
  const int32_t bottom = _mm_extract_epi16(_mm_minpos_epu16(least), 0);
  return top - bottom > spread;
}

}  // namespace

// Which kernel serves which case (all give the scalar path's bits; the
// choice is only about speed):
//
// | radius | table, samples                           | kernel                                  |
// |--------|------------------------------------------|-----------------------------------------|
// | 1 to 4 | symmetric, whole chunks                  | DirectChunkColumnHalved, down columns   |
// | 1 to 4 | symmetric, the rest of a row             | DirectChunkHalved                       |
// | 1 to 4 | not symmetric                            | DirectChunk                             |
// | 5      | symmetric                                | as radii 1 to 4                         |
// | 5-19   | pairs of rows, eight columns, centres    | DirectSixteenHalved (symmetric) or      |
// |        | spread into the table's constant ends    | DirectSixteenIndexed                    |
// | 5-19   | pairs of rows, otherwise                 | DirectTwoByFour, four columns at a time |
// | 5-19   | the last row of an odd count             | DirectEight                             |
// | any    | columns left over                        | DirectPixelsScalar                      |
void DirectAvx2(const Job& job) {
  const int64_t side = 2 * int64_t{job.radius} + 1;
  const int64_t lookUps = int64_t{job.rows} * (job.columns > 0 ? job.columns : 0) * side * side;
  const IndexRange range = DistinctEntries(job.weights - int32_t{kTopValue}, lookUps >= kScanLookUps);
  if (job.radius == kHalvedChunkRadius && range.symmetric) {
    DirectChunks<kHalvedChunkRadius>(job, range);
    return;
  }
  int32_t y = 0;
  if (job.radius >= kTwoByFourRadius) {
    // Clamped indices pay where the table has constant ends that the
    // differences reach: centres spread wider than the distinct middle's
    // narrower side (an edge in an image spreads them less).
    const int32_t low = range.firstDistinct, high = range.lastDistinct;
    const int32_t middle = std::min(int32_t{kTopValue} - low, high - int32_t{kTopValue});
    const bool tails = low > 0 || high < kTableEntries - 1;
    for (; y + 2 <= job.rows; y += 2) {
      int32_t x = 0;
      for (; x + 8 <= job.columns; x += 8) {
        if (tails && SpreadCentres(job, y, x, middle)) {
          if (range.symmetric) {
            DirectSixteenHalved(job, range, y, x);
          } else {
            DirectSixteenIndexed(job, range, y, x);
          }
        } else {
          DirectTwoByFour(job, y, x);
          DirectTwoByFour(job, y, x + 4);
        }
      }
      for (; x + 4 <= job.columns; x += 4) DirectTwoByFour(job, y, x);
      DirectPixelsScalar(job, y, x, job.columns);
      DirectPixelsScalar(job, y + 1, x, job.columns);
    }
  }
  if (job.radius < kTwoByFourRadius) {
    static_assert(kTwoByFourRadius == 5, "chunks for radii 1 to 4");
    switch (job.radius) {
      case 1: DirectChunks<1>(job, range); break;
      case 2: DirectChunks<2>(job, range); break;
      case 3: DirectChunks<3>(job, range); break;
      default: DirectChunks<4>(job, range); break;
    }
    return;
  }
  for (; y < job.rows; ++y) {
    int32_t x = 0;
    for (; x + 8 <= job.columns; x += 8) DirectEight(job, y, x);
    DirectPixelsScalar(job, y, x, job.columns);
  }
}

}  // namespace brisan::range_blur16
