// Medians of larger windows by sliding histograms shared among a block of
// destination rows.
//
// The windows of K consecutive destination rows y0 .. y0 + K - 1 have the
// d - K + 1 source rows y0 + K - 1 - r .. y0 + r in common: the shared band.
// One histogram counts the band. Each of the 2 (K - 1) source rows next to
// the band (the extra rows, K - 1 above and K - 1 below it) has small
// histograms of its own, of the d pixels under the window; destination row
// k of the block takes the extra rows above the band from the k-th on and
// those below it up to the k-th. Sliding one column costs 2 (d - K + 1)
// updates of the shared histogram and 4 (K - 1) of the extra rows for all K
// destination rows together, instead of 2 d for each. The blocks go left
// to right and right to left in turn, and each takes over the shared
// histogram of the block above at the column where that one ended, moving
// it down K rows, so that only the first block of a plane fills its
// windows anew. Where the source holds nothing above 32768 (checked once
// per call) the slides read the pixels as they are, without clamping them.
// Where a band's rows would crowd the cache sets, the slides read its
// columns from a copy of eight columns at a time (see BandColumns).
//
// Select is the search from the low end of the plain algorithm on the sums
// of the shared and the extra counts, sixteen bins at a time, with the
// Search operations of an instruction set:
//  - 8-bit pixels: the plain two levels, 16 coarse and 256 fine bins; the
//    extra rows keep both.
//  - 16-bit pixels: the search goes by four levels, so that every step reads
//    sixteen bins: groups of 2048 values (v >> 11, 17 bins), of 128 (v >> 7,
//    the plain coarse level), of 16 (v >> 4) and single values. The shared
//    band keeps the levels of 128 and of single values, the extra rows
//    those of 2048, 128 and 16; the others are summed when needed. The
//    extra rows' counts of the sixteen single values Select needs are taken,
//    for the rows holding one of them, from the sums of offsets the rows
//    keep with their counts of groups of 16, for the others from their
//    pixels: two to four values from their bounds and sums, more by
//    counting; while a destination row's median stays among the same
//    sixteen values, those counts follow the window from column to column.
//    From radius 128 the shared band's single values are still counted in
//    16 bits and the extra rows' groups of 16 in 8, with the carries of the
//    few counts that pass those widths kept in short lists, so that the
//    wide worker's blocks are taller than those below radius 128; its
//    32-bit counts are searched in 16 bits, saturated, wherever the rank
//    sought is below 65535. There each extra row keeps its counts by value
//    of the two pairs of groups of 128 asked for last, for all the
//    destination rows it serves.
//
// Everything here has internal linkage (see median_window.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "median/median_window.h"
#include "median/rank_networks.h"

namespace brisan::median {
namespace {

constexpr int kMaxBlockRows = 12;

// One call's planes, size and window.
template <typename Pixel>
struct BlockJob {
  Plane<const Pixel> source;
  Plane<Pixel> destination;
  int64_t rows;
  int64_t columns;
  MedianWindow window;
};

// Where the rows of a block of K destination rows lie. Extra row e < K - 1
// lies above the band (source row y0 - r + e), e >= K - 1 below it (source
// row y0 + r + 1 + (e - K + 1)).
template <typename Pixel, int K>
struct BlockRows {
  static constexpr int kExtra = 2 * (K - 1);
  const Pixel* sharedTop;                          // first row of the shared band, at column 0
  int64_t sharedRows;                              // d - K + 1
  int64_t side;                                    // d
  const Pixel* extraRow[kExtra > 0 ? kExtra : 1];  // at column 0

  BlockRows(Plane<const Pixel> source, int64_t y0, int64_t windowSide) {
    const int64_t r = windowSide / 2;
    sharedTop = source.Row(y0 + K - 1 - r);
    sharedRows = windowSide - K + 1;
    side = windowSide;
    for (int e = 0; e < kExtra; ++e) extraRow[e] = source.Row(e < K - 1 ? y0 - r + e : y0 + r + 1 + (e - (K - 1)));
  }
  // The i-th of the K - 1 extra rows of destination row k: those above the
  // band from the k-th on, then those below it before the k-th.
  static constexpr int Own(int k, int i) { return i < K - 1 - k ? k + i : K - 1 + (i - (K - 1 - k)); }
};

// The block height for a window side: more rows share more of the band, but
// each adds two extra rows to keep and to add up in Select (about the square
// root of the side; for 16-bit pixels, whose extra rows are cheaper, of
// twice the side, and at most 4 below side 32, as measured).
template <typename Pixel>
int BlockRowsFor(int64_t side, int maxRows) {
  int rows = 1;
  const int64_t wanted = sizeof(Pixel) == 1 ? side : 2 * side;
  if (sizeof(Pixel) == 2 && side < 32 && maxRows > 4) maxRows = 4;
  while (rows < maxRows && static_cast<int64_t>(rows + 1) * (rows + 1) <= wanted) ++rows;
  return rows;
}

// The histograms of one block, for 8-bit pixels: the plain two levels, for
// the shared band and for each extra row (in 16 bits: a row has at most
// 65535 values under the window).
template <typename Counter, int kMaxRows>
struct BlockHistograms8 {
  static constexpr int kMaxExtra = 2 * (kMaxRows - 1);
  alignas(32) Counter fine[256];
  alignas(32) Counter coarse[16];
  alignas(32) uint16_t extraFine[kMaxExtra][256];
  alignas(32) uint16_t extraCoarse[kMaxExtra][16];
  static constexpr int kBandColumnPixels = 0;  // 8-bit bands read the source

  void Clear(int extraRows) {
    std::memset(fine, 0, sizeof fine);
    std::memset(coarse, 0, sizeof coarse);
    ClearExtra(extraRows);
  }
  void ClearExtra(int extraRows) {
    std::memset(extraFine, 0, sizeof extraFine[0] * extraRows);
    std::memset(extraCoarse, 0, sizeof extraCoarse[0] * extraRows);
  }
  void Add(unsigned v) {
    ++fine[v];
    ++coarse[v >> 4];
  }
  void Remove(unsigned v) {
    --fine[v];
    --coarse[v >> 4];
  }
  void AddExtra(int e, unsigned v) {
    ++extraFine[e][v];
    ++extraCoarse[e][v >> 4];
  }
  // kOdd and kChecked as for 16-bit pixels; 8-bit blocks keep one coarse
  // count and never wrap.
  static constexpr bool kMayWrap = false;
  template <bool kOdd = false, bool kChecked = true>
  void Replace(unsigned out, unsigned in) {
    --fine[out];
    ++fine[in];
    --coarse[out >> 4];
    ++coarse[in >> 4];
  }
  void ReplaceExtra(int e, unsigned out, unsigned in) {
    --extraFine[e][out];
    ++extraFine[e][in];
    --extraCoarse[e][out >> 4];
    ++extraCoarse[e][in >> 4];
  }
};

// The histograms of one block, for 16-bit pixels: the plain two levels for
// the shared band, and for each extra row its counts of groups of 128 values
// (v >> 7) and of 2048 values (v >> 11), in 16 bits (a row has at most
// 65535 values under the window). The shared band's counts of groups
// of 2048 are summed from its coarse counts once per column, and those of
// groups of 16 within the group Select needs from its fine counts: counters
// updated with every pixel cost more than these sums. Sixteen bins past the
// last group of each level stay 0, so that a search may read sixteen bins
// from any group.
//
// With kCarried (and 32-bit Counter) the shared band's fine counts are kept
// in 16 bits, each count modulo 2^16, and the few values counted 65536
// times or more are listed with their count shifted right by 16: half the
// memory of 32-bit fine counters, which leaves room for the extra rows'
// counts of groups of 16. A low word passes 0 only when its count crosses a
// multiple of 2^16, and only then is the list touched. At most n / 65536
// values of a band of n values are listed, fewer than kMaxCarried for every
// window of up to kLargestCarriedWindow values. The extra rows' counts of
// groups of 16 are kept the same way in 8 bits, with the groups counted 256
// times or more listed for each row (at most 3 of a row of up to 1023
// values), which makes room for blocks of 8 rows.
constexpr int kMaxCarried = 15;
constexpr uint64_t kLargestCarriedWindow = uint64_t{kMaxCarried + 1} * 0x10000 - 1;
constexpr int kMaxExtraCarried = 3;

// The bins of a histogram whose counters have wrapped: each bin with how
// many times, kCapacity at most.
template <int kCapacity>
struct CarriedCounts {
  uint16_t value[kCapacity];
  uint16_t high[kCapacity];  // the bin's count shifted right by the counter's width
  int size;

  [[gnu::noinline]] void Up(unsigned v) {
    for (int i = 0; i < size; ++i) {
      if (value[i] == v) {
        ++high[i];
        return;
      }
    }
    value[size] = static_cast<uint16_t>(v);
    high[size] = 1;
    ++size;
  }
  [[gnu::noinline]] void Down(unsigned v) {
    int i = 0;
    while (value[i] != v) ++i;
    if (--high[i] == 0) {
      --size;
      value[i] = value[size];
      high[i] = high[size];
    }
  }
};

template <typename Counter, int kMaxRows, bool kCarried = false>
struct BlockHistograms16 {
  static constexpr int kMaxExtra = 2 * (kMaxRows - 1) > 0 ? 2 * (kMaxRows - 1) : 1;
  // A whole group past the last value, so that the sums of the last group
  // (32768 alone) by sixteens read only bins of the array.
  static constexpr int kFineBins = 32768 + 128;
  // With 16-bit fine counters the extra rows also keep counts of groups of 16.
  static constexpr bool kExtraMid = sizeof(Counter) == 2 || kCarried;
  using FineCounter = std::conditional_t<kCarried, uint16_t, Counter>;
  alignas(32) FineCounter fine[kFineBins];
  alignas(32) Counter coarse[256 + 16];
  // The slides count every other row of the band here (as differences,
  // modulo the counter's width), added into coarse once per column: a
  // smooth column's values fall into few groups, and updates of one counter
  // wait for each other. (Not for 32-bit fine counters, which leave no room.)
  static constexpr bool kOddRows = sizeof(Counter) == 2 || kCarried;
  alignas(32) Counter coarseOdd[kOddRows ? 256 + 16 : 1];
  alignas(32) Counter top[32];  // of the shared band, for the current column
  // Carried: 8 bits, with the lists below. Else each word holds the count
  // in its low byte (a row has at most 255 values under the window) and,
  // in its high byte, the sum of the values' offsets v & 15 modulo 256: a
  // row that holds one value of a group gives it without a scan.
  using MidCounter = std::conditional_t<kCarried, uint8_t, uint16_t>;
  static constexpr bool kMidOffsets = kExtraMid && !kCarried;
  alignas(32) MidCounter extraMid[kExtraMid ? kMaxExtra : 1][kExtraMid ? 2048 + 16 : 1];
  CarriedCounts<kMaxExtraCarried> extraCarried[kCarried ? kMaxExtra : 1];
  int extraWraps;  // the highs of all extra rows' lists added up: 0, no list holds any
  alignas(32) uint16_t extraCoarse[kMaxExtra][256 + 16];
  // Sixteen groups of 2048 and the last value alone: the searches read the
  // sixteen, and stop at the last when it is past them.
  alignas(32) uint16_t extraTop[kMaxExtra][17];
  CarriedCounts<kMaxCarried> carried;
  // Carried: whether the next column's slides may skip the wrap tests of
  // the fine counts (set with the sums of each column).
  static constexpr bool kMayWrap = kCarried;
  bool fineSafe = false;
  // Room for the copy of the band's columns the slides read (see
  // BandColumns); none beside 32-bit fine counters, which leave no room.
  static constexpr int kBandColumnPixels = kCarried ? 8064 : sizeof(Counter) == 2 ? 4096 : 0;
  alignas(16) uint16_t bandColumns[kBandColumnPixels > 0 ? kBandColumnPixels : 1];

  void Clear(int extraRows) {
    std::memset(fine, 0, sizeof fine);
    carried.size = 0;
    std::memset(coarse, 0, sizeof coarse);
    std::memset(coarseOdd, 0, sizeof coarseOdd);
    std::memset(top, 0, sizeof top);
    ClearExtra(extraRows);
  }
  void ClearExtra(int extraRows) {
    if constexpr (kExtraMid) std::memset(extraMid, 0, sizeof extraMid[0] * extraRows);
    if constexpr (kCarried) {
      for (int e = 0; e < extraRows; ++e) extraCarried[e].size = 0;
      extraWraps = 0;
    }
    std::memset(extraCoarse, 0, sizeof extraCoarse[0] * extraRows);
    std::memset(extraTop, 0, sizeof extraTop[0] * extraRows);
  }
  [[gnu::always_inline]] void AddFine(unsigned v) {
    if constexpr (kCarried) {
      if (__builtin_expect(++fine[v] == 0, 0)) carried.Up(v);
    } else {
      ++fine[v];
    }
  }
  [[gnu::always_inline]] void RemoveFine(unsigned v) {
    if constexpr (kCarried) {
      if (__builtin_expect(fine[v]-- == 0, 0)) carried.Down(v);
    } else {
      --fine[v];
    }
  }
  void Add(unsigned v) {
    AddFine(v);
    ++coarse[v >> 7];
  }
  void Remove(unsigned v) {
    RemoveFine(v);
    --coarse[v >> 7];
  }
  [[gnu::always_inline]] void AddExtraMid(int e, unsigned v) {
    const unsigned sixteen = v >> 4;
    if constexpr (kCarried) {
      if (__builtin_expect(++extraMid[e][sixteen] == 0, 0)) {
        extraCarried[e].Up(sixteen);
        ++extraWraps;
      }
    } else {
      extraMid[e][sixteen] = static_cast<MidCounter>(extraMid[e][sixteen] + (1 + ((v & 15) << 8)));
    }
  }
  [[gnu::always_inline]] void RemoveExtraMid(int e, unsigned v) {
    const unsigned sixteen = v >> 4;
    if constexpr (kCarried) {
      if (__builtin_expect(extraMid[e][sixteen]-- == 0, 0)) {
        extraCarried[e].Down(sixteen);
        --extraWraps;
      }
    } else {
      extraMid[e][sixteen] = static_cast<MidCounter>(extraMid[e][sixteen] - (1 + ((v & 15) << 8)));
    }
  }
  // The values of the sixteen from 16 * sixteen that the extra rows `rows`
  // hold where a row holds one of them, counted into fine[16]: its offset
  // is then its row's sum of offsets. The bits i of the result mark the
  // rows rows[i] that hold more.
  template <typename Search, int n>
  [[gnu::always_inline]] unsigned SinglesOfSixteen(const int (&rows)[n], int sixteen, Counter* fine) const {
    unsigned many = 0;
    unsigned offset[n > 0 ? n : 1];
    for (int i = 0; i < n; ++i) {
      const unsigned word = extraMid[rows[i]][sixteen];
      const unsigned count = word & 0xFF;
      many |= static_cast<unsigned>(count > 1) << i;
      // 16, past the bins, for a row holding none or more than one
      offset[i] = count == 1 ? (word >> 8) & 15 : 16;
    }
    Search::template CountOffsets<n>(offset, fine);
    return many;
  }
  // How many values of the sixteen from 16 * sixteen the rows rows[i] for
  // the bits i of `which` hold.
  template <int n>
  unsigned ValuesOfSixteen(const int (&rows)[n], unsigned which, int sixteen) const {
    unsigned values = 0;
    for (; which != 0; which &= which - 1) values += extraMid[rows[__builtin_ctz(which)]][sixteen] & 0xFF;
    return values;
  }
  // The 256s the 8-bit counts of the groups of 16 from 8 * group miss, for
  // the extra rows `rows` (K - 1 of them), added into sums[0..7].
  template <int n, typename Sum>
  [[gnu::always_inline]] void AddExtraCarries(const int (&rows)[n], int group, Sum* sums) const {
    if constexpr (kCarried) {
      if (__builtin_expect(extraWraps == 0, 1)) return;
      for (int i = 0; i < n; ++i) {
        const CarriedCounts<kMaxExtraCarried>& c = extraCarried[rows[i]];
        for (int j = 0; j < c.size; ++j)
          if (c.value[j] >> 3 == static_cast<unsigned>(group)) sums[c.value[j] & 7] += static_cast<Sum>(c.high[j]) << 8;
      }
    }
  }
  void AddExtra(int e, unsigned v) {
    if constexpr (kExtraMid) AddExtraMid(e, v);
    ++extraCoarse[e][v >> 7];
    ++extraTop[e][v >> 11];
  }
  // kChecked false: the slide cannot take a 16-bit fine count across a
  // multiple of 2^16 (see fineSafe), and skips the test.
  template <bool kOdd = false, bool kChecked = true>
  [[gnu::always_inline]] void Replace(unsigned out, unsigned in) {
    if constexpr (kChecked) {
      RemoveFine(out);
      AddFine(in);
    } else {
      --fine[out];
      ++fine[in];
    }
    Counter* c = kOdd && kOddRows ? coarseOdd : coarse;
    --c[out >> 7];
    ++c[in >> 7];
  }
  void ReplaceExtra(int e, unsigned out, unsigned in) {
    if constexpr (kExtraMid) {
      RemoveExtraMid(e, out);
      AddExtraMid(e, in);
    }
    --extraCoarse[e][out >> 7];
    ++extraCoarse[e][in >> 7];
    --extraTop[e][out >> 11];
    ++extraTop[e][in >> 11];
  }
  template <typename Search>
  void SumTop() {
    if constexpr (kOddRows) {
      Counter all = 0;
      for (int i = 0; i < 256 + 16; ++i) {
        coarse[i] += coarseOdd[i];
        coarseOdd[i] = 0;
        if constexpr (kCarried) all |= coarse[i];
      }
      // Every group below 2^15 values: one column's slides, at most 1016
      // values in, take no fine count to 2^16, and no value is listed.
      if constexpr (kCarried) fineSafe = all < 0x8000;
    }
    Search::ChunkSums16(coarse, top);
    top[16] = coarse[256];
  }
  // The shared band's counts of the 128 values of a group by sixteens, into
  // mid (eight sums, then zeros), and, but for the carried counts, its fine
  // counts as SixteenFine takes them.
  template <typename Search>
  [[gnu::always_inline]] const Counter* GroupSums(int group, Counter* mid) const {
    const FineCounter* low = fine + 128 * group;
    if constexpr (kCarried) {
      if (__builtin_expect(coarse[group] < 0x10000, 1)) {
        // Its 16-bit counts are exact: no value of it is listed.
        alignas(32) uint16_t sums[16];
        Search::ChunkSums8(low, sums);
        for (int i = 0; i < 16; ++i) mid[i] = sums[i];
      } else {
        CarriedGroupSums(group, mid);
      }
      return nullptr;
    } else {
      Search::ChunkSums8(low, mid);
      return low;
    }
  }
  // GroupSums of a group that holds 65536 of the band's values or more: the
  // 16-bit counts with the listed carries added.
  [[gnu::noinline, gnu::cold]] void CarriedGroupSums(int group, Counter* mid) const {
    const FineCounter* low = fine + 128 * group;
    for (int j = 0; j < 16; ++j) mid[j] = 0;
    for (int i = 0; i < 128; ++i) mid[i >> 4] += low[i];
    for (int i = 0; i < carried.size; ++i)
      if (carried.value[i] >> 7 == static_cast<unsigned>(group))
        mid[(carried.value[i] >> 4) & 7] += static_cast<Counter>(carried.high[i]) << 16;
  }
  // The fine counts of the sixteen values from 128 group + 16 sixteen, from
  // what GroupSums gave for the group; carried, widened into `wide` with
  // the listed carries added.
  [[gnu::always_inline]] const Counter* SixteenFine(const Counter* groupFine, int group, int sixteen,
                                                    Counter (&wide)[16]) const {
    if constexpr (kCarried) {
      const unsigned first = 128u * static_cast<unsigned>(group) + 16u * static_cast<unsigned>(sixteen);
      const FineCounter* narrow = fine + first;
      for (int i = 0; i < 16; ++i) wide[i] = narrow[i];
      if (__builtin_expect(coarse[group] >= 0x10000, 0)) {
        for (int i = 0; i < carried.size; ++i)
          if (carried.value[i] >> 4 == first >> 4)
            wide[carried.value[i] & 15] += static_cast<Counter>(carried.high[i]) << 16;
      }
      return wide;
    }
    return groupFine + 16 * sixteen;
  }
};

// The extra rows' histograms of the windows at column x.
template <typename Histograms, typename Pixel, int K>
void FillExtraRows(Histograms& h, const BlockRows<Pixel, K>& block, int64_t x, int64_t r) {
  for (int e = 0; e < block.kExtra; ++e)
    for (int64_t wx = x - r; wx <= x + r; ++wx) h.AddExtra(e, ValueOf(block.extraRow[e][wx]));
}

// The histograms of the windows at column x of every destination row of the
// block.
template <typename Histograms, typename Pixel, int K>
void FillBlock(Histograms& h, Plane<const Pixel> source, const BlockRows<Pixel, K>& block, int64_t x, int64_t r) {
  h.Clear(block.kExtra);
  const Pixel* row = block.sharedTop;
  for (int64_t i = 0; i < block.sharedRows; ++i, row += source.stride)
    for (int64_t wx = x - r; wx <= x + r; ++wx) h.Add(ValueOf(row[wx]));
  FillExtraRows(h, block, x, r);
}

// The histograms at column x of the block of K rows above, made those of
// this block: the shared band moves down K rows, and the extra rows are
// counted anew.
template <typename Histograms, typename Pixel, int K>
void TakeOverBlock(Histograms& h, Plane<const Pixel> source, const BlockRows<Pixel, K>& block, int64_t x,
                   int64_t r) {
  const int64_t n = block.sharedRows;
  // Out go the first K rows of the band above (all of it when it is
  // shorter), in come the last K rows of this band.
  const Pixel* leaving = block.sharedTop - K * source.stride;
  for (int64_t i = 0; i < (n < K ? n : K); ++i, leaving += source.stride)
    for (int64_t wx = x - r; wx <= x + r; ++wx) h.Remove(ValueOf(leaving[wx]));
  const Pixel* entering = block.sharedTop + (n > K ? n - K : 0) * source.stride;
  for (int64_t i = n > K ? n - K : 0; i < n; ++i, entering += source.stride)
    for (int64_t wx = x - r; wx <= x + r; ++wx) h.Add(ValueOf(entering[wx]));
  h.ClearExtra(block.kExtra);
  FillExtraRows(h, block, x, r);
}

// A pixel's value, with kClamp as ValueOf, without it as stored, for the
// planes known to hold nothing above the range.
template <bool kClamp, typename Pixel>
[[gnu::always_inline]] inline unsigned SlideValue(Pixel v) {
  if constexpr (kClamp) return ValueOf(v);
  return v;
}

// Whether a 16-bit source holds values above 32768 anywhere under the
// windows of the destination: only then do the slides clamp what they read.
inline bool ReadsAboveTheRange(Plane<const uint16_t> source, int64_t rows, int64_t columns, int64_t r) {
  for (int64_t y = -r; y < rows + r; ++y) {
    const uint16_t* row = source.Row(y);
    unsigned above = 0;
    for (int64_t x = -r; x < columns + r; ++x) above |= row[x] > kMax16;
    if (above != 0) return true;
  }
  return false;
}

// The shared band's pixels leaving and entering in one slide: `rows`
// pairs, the leaving one of row i at column[i * stride], the entering one
// `ahead` after it.
template <bool kClamp, bool kChecked, typename Histograms, typename Pixel>
[[gnu::always_inline]] inline void SlideBand(Histograms& h, const Pixel* column, int64_t ahead, int64_t stride,
                                             int64_t rows) {
  int64_t i = 0;
  for (; i + 1 < rows; i += 2, column += 2 * stride) {
    h.template Replace<false, kChecked>(SlideValue<kClamp>(column[0]), SlideValue<kClamp>(column[ahead]));
    h.template Replace<true, kChecked>(SlideValue<kClamp>(column[stride]),
                                       SlideValue<kClamp>(column[stride + ahead]));
  }
  if (i < rows) h.template Replace<false, kChecked>(SlideValue<kClamp>(column[0]), SlideValue<kClamp>(column[ahead]));
}

template <bool kClamp, typename Histograms, typename Pixel, int K>
[[gnu::always_inline]] inline void SlideExtraRows(Histograms& h, const BlockRows<Pixel, K>& block, int64_t leaving,
                                                  int64_t entering) {
  Unroll<BlockRows<Pixel, K>::kExtra>([&](auto e) {
    const Pixel* extra = block.extraRow[e];
    h.ReplaceExtra(e, SlideValue<kClamp>(extra[leaving]), SlideValue<kClamp>(extra[entering]));
  });
}

// Moves every window of the block one column on: the pixels of column
// `leaving` go, those of column `entering` come.
template <bool kClamp, bool kChecked, typename Histograms, typename Pixel, int K>
[[gnu::always_inline]] inline void SlideBlock(Histograms& h, Plane<const Pixel> source,
                                              const BlockRows<Pixel, K>& block, int64_t leaving,
                                              int64_t entering) {
  SlideBand<kClamp, kChecked>(h, block.sharedTop + leaving, entering - leaving, source.stride, block.sharedRows);
  SlideExtraRows<kClamp>(h, block, leaving, entering);
}

// The shared band's pixels of the next kColumns slides, copied row by row
// into a small array that the slides then read in order. Read straight
// down the source, a column's pixels lie a row stride apart, and at a
// stride of a multiple of 4 KB they all fall into a few cache sets, which
// two columns of a long band overflow.
struct BandColumns {
  static constexpr int kColumns = 8;
  // Row i's leaving pixels at pixels[kColumns * i], its entering ones
  // kColumns * rows later; column j of a slide to the left at kColumns - 1 - j.
  uint16_t* pixels;
  int64_t capacity;

  bool Holds(int64_t rows) const { return 2 * kColumns * rows <= capacity; }
  // Whether the slides should read the copy: when the two columns' cache
  // lines would not stay in an 8-way level-one cache of 64 sets from one
  // column to the next, that is when more than 3 rows fall into one set
  // (which any band of more than 192 rows has). Where they stay, copying
  // costs more than it saves.
  bool Pays(int64_t rows, int64_t strideBytes) const {
    if (!Holds(rows)) return false;
    uint8_t perSet[64] = {};
    for (int64_t i = 0; i < rows; ++i)
      if (++perSet[static_cast<uint64_t>(i * strideBytes) / 64 % 64] > 3) return true;
    return false;
  }
  // The columns from `leaving` and from `entering` on, to the right (step
  // 1) or to the left (step -1).
  void Fill(const uint16_t* sharedTop, int64_t stride, int64_t rows, int64_t leaving, int64_t entering,
            int64_t step) {
    const int64_t back = step > 0 ? 0 : kColumns - 1;
    uint16_t* out = pixels;
    uint16_t* in = pixels + kColumns * rows;
    const uint16_t* row = sharedTop;
    for (int64_t i = 0; i < rows; ++i, row += stride, out += kColumns, in += kColumns) {
      std::memcpy(out, row + leaving - back, sizeof(uint16_t) * kColumns);
      std::memcpy(in, row + entering - back, sizeof(uint16_t) * kColumns);
    }
  }
  // Slide j (0 to kColumns - 1) of those filled.
  template <bool kClamp, bool kChecked, typename Histograms>
  [[gnu::always_inline]] void Slide(Histograms& h, int64_t rows, int j, int64_t step) const {
    const int column = step > 0 ? j : kColumns - 1 - j;
    SlideBand<kClamp, kChecked>(h, pixels + column, kColumns * rows, kColumns, rows);
  }
};

// The counts of sixteen bins from `first` of the extra rows of destination
// row k, added up into `sum`.
// (kLowBytes: of the counts in the low bytes of the words.)
template <typename Search, int K, bool kLowBytes = false, typename RowCounter, int kStride, typename Counter>
[[gnu::always_inline]] inline void SumExtra(const RowCounter (*rows)[kStride], int k, int first, Counter* sum) {
  const RowCounter* row[K > 1 ? K - 1 : 1];
  Unroll<K - 1>([&](auto i) { row[i] = rows[BlockRows<uint8_t, K>::Own(k, i)] + first; });
  if constexpr (kLowBytes)
    Search::template SumRowLowBytes<K - 1>(row, sum);
  else
    Search::template SumRows<K - 1>(row, sum);
}

// The 8-bit medians of the block's column: each level of the search for all
// K destination rows before the next level, so that the K searches, each a
// chain of dependent steps, overlap.
template <typename Search, int K, typename Counter, int kMaxRows>
[[gnu::always_inline]] inline void SelectColumn8(const BlockHistograms8<Counter, kMaxRows>& h, uint32_t rank,
                                                 unsigned (&median)[K]) {
  alignas(32) Counter extra[K][16];
  int group[K];
  uint32_t within[K];
  Unroll<K>([&](auto k) {
    SumExtra<Search, K>(h.extraCoarse, k, 0, extra[k]);
    uint32_t before;
    group[k] = Search::FindInSixteen(h.coarse, extra[k], rank, before);
    within[k] = rank - before;
  });
  Unroll<K>([&](auto k) {
    SumExtra<Search, K>(h.extraFine, k, 16 * group[k], extra[k]);
    uint32_t before;
    median[k] = static_cast<unsigned>(16 * group[k] +
                                      Search::FindInSixteen(h.fine + 16 * group[k], extra[k], within[k], before));
  });
}

template <typename Counter>
inline constexpr Counter kNoCounts[128] = {};

// The extra rows' counts within one group of a destination row.
template <typename Counter>
struct ExtraCounts {
  alignas(32) Counter mid[16];    // by groups of 16
  alignas(32) Counter fine[128];  // by value
};

// Calls f(v) for each of the `count` values v (above 32768 taken as 32768)
// with v >> kShift equal to `group`: Search::kGroupLanes at a time, the
// last ones ending at the last value (without those already seen), and one
// by one when there are fewer than that.
template <typename Search, int kShift, typename F>
[[gnu::always_inline]] inline void ForEachValueOfGroup(const uint16_t* values, int64_t count, int group, F&& f) {
  constexpr int n = Search::kGroupLanes;
  constexpr uint32_t allLanes = static_cast<uint32_t>((uint64_t{1} << (2 * n)) - 1) & 0x55555555u;
  auto block = [&](const uint16_t* p, uint32_t lanes) {
    alignas(32) uint16_t value[n];
    for (uint32_t bits = Search::template GroupHits<kShift>(p, group, value) & lanes; bits != 0; bits &= bits - 1)
      f(static_cast<unsigned>(value[__builtin_ctz(bits) >> 1]));
  };
  int64_t i = 0;
  for (; i + n <= count; i += n) block(values + i, allLanes);
  if (i == count) return;
  if (count >= n) {
    const int fresh = static_cast<int>(count - i);
    block(values + count - n, allLanes << (2 * (n - fresh)));
    return;
  }
  for (; i < count; ++i) {
    const unsigned v = values[i] > 0x8000 ? 0x8000u : values[i];
    if (static_cast<int>(v >> kShift) == group) f(v);
  }
}

// One more in mid[(v >> 4) & 7] and in fine[v & 127] for each of the values
// of group v >> 7.
template <typename Search, typename Counter>
void CountGroup(const uint16_t* values, int64_t count, int group, Counter* mid, Counter* fine) {
  ForEachValueOfGroup<Search, 7>(values, count, group, [&](unsigned v) {
    ++mid[(v >> 4) & 7];
    ++fine[v & 127];
  });
}

// One more in fine[v & 15] for each of the values with v >> 4 equal to
// `sixteen`.
template <typename Search, typename Counter>
void CountSixteen(const uint16_t* values, int64_t count, int sixteen, Counter* fine) {
  ForEachValueOfGroup<Search, 4>(values, count, sixteen, [&](unsigned v) { ++fine[v & 15]; });
}

// Counts the values of one group of 128 (v >> 7) of the extra rows of
// destination row k, for the window's columns from `first`, by groups of 16
// and by value.
template <typename Search, int K, typename Counter, int kMaxRows, bool kCarried>
[[gnu::noinline]] void CountExtraRows(const BlockHistograms16<Counter, kMaxRows, kCarried>& h,
                                      const BlockRows<uint16_t, K>& block, int k, int group, int64_t first,
                                      ExtraCounts<Counter>& counts) {
  Search::template Clear<16>(counts.mid);
  Search::template Clear<128>(counts.fine);
  Unroll<K - 1>([&](auto i) {
    const int e = BlockRows<uint16_t, K>::Own(k, i);
    if (h.extraCoarse[e][group] != 0)
      CountGroup<Search>(block.extraRow[e] + first, block.side, group, counts.mid, counts.fine);
  });
}

// The counts of the sixteen values from 16 * sixteen in the extra rows
// Own(k, i) of destination row k for the bits i of `rows`, for the
// window's columns from `first`, added into fine[16].
template <typename Search, int K, typename Out>
[[gnu::noinline]] void CountSixteenOfExtraRows(const BlockRows<uint16_t, K>& block, int k, unsigned rows,
                                               int sixteen, int64_t first, Out* fine) {
  for (; rows != 0; rows &= rows - 1)
    CountSixteen<Search>(block.extraRow[BlockRows<uint16_t, K>::Own(k, __builtin_ctz(rows))] + first, block.side,
                         sixteen, fine);
}

// CountSixteenOfExtraRows when those rows hold kFew of the values (2 to
// 4), with no branch on the pixels, whose hits are too rare and too
// scattered to predict: the smallest and the largest found, and for three
// the sum of all, for four also the sum of their squares, which leave the
// other values one way to be.
template <typename Search, int kFew, int K, typename Out>
[[gnu::noinline]] void CountFewOfSixteen(const BlockRows<uint16_t, K>& block, int k, unsigned rows, int sixteen,
                                         int64_t first, Out* fine) {
  static_assert(kFew >= 2 && kFew <= 4);
  constexpr int n = Search::kGroupLanes;
  const unsigned base = 16u * static_cast<unsigned>(sixteen);
  const int64_t count = block.side;
  typename Search::Few few;
  // least offset, least of 15 - offset, sum, sum of squares
  unsigned scalar[4] = {0xFFFF, 0xFFFF, 0, 0};
  for (; rows != 0; rows &= rows - 1) {
    const uint16_t* values = block.extraRow[BlockRows<uint16_t, K>::Own(k, __builtin_ctz(rows))] + first;
    if (count < n) {
      for (int64_t j = 0; j < count; ++j) {
        const unsigned v = ValueOf(values[j]);
        const unsigned offset = (v - base) & 0xFFFF, rest = (base + 15 - v) & 0xFFFF;
        scalar[0] = offset < scalar[0] ? offset : scalar[0];
        scalar[1] = rest < scalar[1] ? rest : scalar[1];
        if (offset <= 15) {
          scalar[2] += offset;
          scalar[3] += offset * offset;
        }
      }
      continue;
    }
    int64_t j = 0;
    for (; j + n <= count; j += n) Search::template AddFew<kFew>(values + j, base, few);
    // The last lanes again, ending at the last value: the bounds do not
    // change for a value seen twice, the sums leave out the lanes seen.
    if (j < count) Search::template AddFew<kFew>(values + count - n, base, few, static_cast<int>(n - (count - j)));
  }
  const unsigned vector[4] = {Search::LeastWord(few.low), Search::LeastWord(few.high),
                             kFew >= 3 ? Search::SumOfWords(few.sum) : 0,
                             kFew == 4 ? Search::SumOfWords(few.squares) : 0};
  const unsigned low = vector[0] < scalar[0] ? vector[0] : scalar[0];
  const unsigned high = 15 - (vector[1] < scalar[1] ? vector[1] : scalar[1]);
  const unsigned sum = vector[2] + scalar[2], squares = vector[3] + scalar[3];
  // Every index is masked to the sixteen bins, so that pixels changed under
  // the call (which nothing may do) could give wrong counts but never write
  // outside them.
  ++fine[low & 15];
  ++fine[high & 15];
  if constexpr (kFew == 3) ++fine[(sum - low - high) & 15];
  if constexpr (kFew == 4) {
    // The two between: their sum p and the sum of their squares q give
    // (b - c)^2 = 2 q - p^2.
    const unsigned p = sum - low - high, q = squares - low * low - high * high;
    unsigned root = 0;
    while (root < 15 && (root + 1) * (root + 1) <= 2 * q - p * p) ++root;
    ++fine[((p - root) / 2) & 15];
    ++fine[((p + root) / 2) & 15];
  }
}

// Below radius 128, the extra rows' counts of the sixteen values a
// destination row searched last, kept from column to column: while its
// median stays among them, as it does where the image is flat and the
// extra rows hold many of them, the counts follow the pixels that leave and
// enter the window instead of being counted anew.
struct KeptSixteen {
  int sixteen = -1;  // v >> 4 of the sixteen values counted in fine; -1, none
  int64_t x = 0;     // the column of the window they were counted for
  alignas(32) uint16_t fine[16];  // at most (K - 1) 1023
};

// In the wide worker, one extra row's counts by value of a pair of groups
// of 128 (256 values, v >> 8) under the window, kept for the two pairs
// asked for last: its rows are long, and where the picture is not flat the
// median moves on from a sixteen at most columns but mostly stays within
// the pair or goes back and forth between two. The destination rows of a
// block mostly search the same group, and each extra row serves K - 1 of
// them, so that a row is counted or moved once for all of them. In 8 bits,
// each count modulo 256: exact while no group of 16 of any extra row holds
// 256 values (extraWraps 0), the only time they are read.
struct KeptRowPairs {
  int pair[2] = {-1, -1};
  int64_t x[2] = {0, 0};  // the columns of the windows they were counted for
  int last = 0;           // the slot asked for last
  alignas(32) uint8_t fine[2][256];
};

// Whether a block's histograms are carried, and so keep pairs by row.
template <typename Histograms>
inline constexpr bool kKeepsRowPairs = false;
template <typename Counter, int kMaxRows>
inline constexpr bool kKeepsRowPairs<BlockHistograms16<Counter, kMaxRows, true>> = true;

// Counts fine[v & (2^kShift - 1)] of the values v of `row` with v >> kShift
// equal to `key`, moved from the window at column `from` to that at x.
template <int kShift, typename Counter>
[[gnu::always_inline]] inline void FollowRow(Counter* fine, unsigned key, int64_t from, const uint16_t* row,
                                             int64_t x, int64_t r) {
  constexpr unsigned kLow = (1u << kShift) - 1;
  const int64_t distance = x > from ? x - from : from - x;
  // The columns that left the window and those that entered it.
  const int64_t left = x > from ? from - r : x + r + 1;
  const int64_t entered = x > from ? from + r + 1 : x - r;
  for (int64_t n = 0; n < distance; ++n) {
    const unsigned out = ValueOf(row[left + n]), in = ValueOf(row[entered + n]);
    // Most pixels lie outside the values kept: those pass with one test.
    if (((out >> kShift) == key) | ((in >> kShift) == key)) {
      fine[out & kLow] -= static_cast<Counter>(out >> kShift == key);
      fine[in & kLow] += static_cast<Counter>(in >> kShift == key);
    }
  }
}

// FollowRow for each of the K - 1 extra rows of destination row k.
template <int kShift, int K, typename Counter>
[[gnu::noinline]] void FollowKept(Counter* fine, unsigned key, int64_t from, const BlockRows<uint16_t, K>& block,
                                  int k, int64_t x, int64_t r) {
  for (int i = 0; i < K - 1; ++i)
    FollowRow<kShift>(fine, key, from, block.extraRow[BlockRows<uint16_t, K>::Own(k, i)], x, r);
}

// Whether counts kept for column `from` may be moved to column x rather
// than counted anew: about d / 32 columns at most.
[[gnu::always_inline]] inline bool NearEnough(int64_t from, int64_t x, int64_t side) {
  const int64_t distance = x > from ? x - from : from - x;
  return 32 * distance <= side + 16;
}

// The slot of `kept` for `pair`, brought to the window at column x of
// `row`: followed when it was last counted at a column near, else counted
// anew, in the slot not asked for last when neither holds the pair.
template <typename Search>
[[gnu::noinline]] const uint8_t* RefreshRowPair(KeptRowPairs& kept, const uint16_t* row, int pair, int64_t x,
                                                 int64_t r, int64_t side) {
  int slot = kept.pair[0] == pair ? 0 : kept.pair[1] == pair ? 1 : -1;
  if (slot >= 0 && NearEnough(kept.x[slot], x, side)) {
    FollowRow<8>(kept.fine[slot], static_cast<unsigned>(pair), kept.x[slot], row, x, r);
  } else {
    if (slot < 0) slot = 1 - kept.last;
    uint8_t* fine = kept.fine[slot];
    Search::template Clear<256>(fine);
    ForEachValueOfGroup<Search, 8>(row + x - r, side, pair, [&](unsigned v) { ++fine[v & 255]; });
    kept.pair[slot] = pair;
  }
  kept.x[slot] = x;
  kept.last = slot;
  return kept.fine[slot];
}

// Each extra row's pair asked for last, when it was counted for the column
// before, moved on to column x: most are asked for again.
template <int K>
[[gnu::noinline]] void AdvanceRowPairs(KeptRowPairs (&kept)[2 * (K - 1)], const BlockRows<uint16_t, K>& block,
                                        int64_t before, int64_t x, int64_t r) {
  for (int e = 0; e < 2 * (K - 1); ++e) {
    KeptRowPairs& row = kept[e];
    if (row.x[row.last] != before || row.pair[row.last] < 0) continue;
    FollowRow<8>(row.fine[row.last], static_cast<unsigned>(row.pair[row.last]), before, block.extraRow[e], x, r);
    row.x[row.last] = x;
  }
}

// The counts of `row`'s values of `group` (of 128) under the window at
// column x.
template <typename Search>
[[gnu::always_inline]] inline const uint8_t* RowGroup(KeptRowPairs& kept, const uint16_t* row, int group, int64_t x,
                                                      int64_t r, int64_t side) {
  const int pair = group >> 1;
  const uint8_t* fine = kept.pair[kept.last] == pair && kept.x[kept.last] == x
                            ? kept.fine[kept.last]
                            : RefreshRowPair<Search>(kept, row, pair, x, r, side);
  return fine + 128 * (group & 1);
}

// The extra rows' counts of the sixteen values from 16 * wanted of
// destination row k, in `own`: followed for all its extra rows from the
// column they were last counted for when that is near, else `start` (the
// counts of the rows left out) plus those of the rows Own(k, i) for the
// bits i of `rows`, which hold valuesOf() of them: two to four from their
// bounds and sums, more by counting.
template <typename Search, int K, typename ValuesOf>
[[gnu::always_inline]] inline void FollowOrCountSixteen(KeptSixteen& own, const BlockRows<uint16_t, K>& block,
                                                        int k, int wanted, int64_t x, int64_t r,
                                                        const uint16_t* start, unsigned rows, ValuesOf valuesOf) {
  if (own.sixteen == wanted && NearEnough(own.x, x, block.side)) {
    FollowKept<4>(own.fine, static_cast<unsigned>(wanted), own.x, block, k, x, r);
  } else {
    std::memcpy(own.fine, start, sizeof own.fine);
    const unsigned values = valuesOf();
    if (values > 4)
      CountSixteenOfExtraRows<Search>(block, k, rows, wanted, x - r, own.fine);
    else if (values == 2)
      CountFewOfSixteen<Search, 2>(block, k, rows, wanted, x - r, own.fine);
    else if (values == 3)
      CountFewOfSixteen<Search, 3>(block, k, rows, wanted, x - r, own.fine);
    else
      CountFewOfSixteen<Search, 4>(block, k, rows, wanted, x - r, own.fine);
    own.sixteen = wanted;
  }
  own.x = x;
}

// FollowOrCountSixteen of every extra row, counted in full: in the wide
// worker while some row holds 256 values of a group of 16, which flat
// pictures do. Out of line, away from the search's unrolled loop.
template <typename Search, int K>
[[gnu::noinline]] void FollowOrCountAllRows(KeptSixteen& own, const BlockRows<uint16_t, K>& block, int k,
                                                       int wanted, int64_t x, int64_t r) {
  FollowOrCountSixteen<Search>(own, block, k, wanted, x, r, kNoCounts<uint16_t>, (1u << (K - 1)) - 1,
                               [] { return ~0u; });
}

// The 16-bit medians of the block's column x, level by level as above.
template <typename Search, int K, typename Counter, int kMaxRows, bool kCarried, int kRowsKept>
[[gnu::always_inline]] inline void SelectColumn16(const BlockHistograms16<Counter, kMaxRows, kCarried>& h,
                                                  const BlockRows<uint16_t, K>& block, uint32_t rank, int64_t x,
                                                  int64_t r, KeptSixteen (&kept)[K],
                                                  KeptRowPairs (&keptRows)[kRowsKept], unsigned (&median)[K]) {
  // The extra rows' sums in 16 bits: with carries, at most 7 x 1023 (the
  // searches then take them with 32-bit counts, in 16 bits where they can).
  using SearchCounter = std::conditional_t<kCarried, uint16_t, Counter>;
  alignas(32) SearchCounter extraSixteen[16];
  alignas(32) SearchCounter singles[16];
  alignas(32) SearchCounter extra[K][16];
  int group[K];
  uint32_t within[K];
  // Sixteen groups of 2048 values, and past them the last (32768 alone).
  Unroll<K>([&](auto k) {
    SumExtra<Search, K>(h.extraTop, k, 0, extra[k]);
    uint32_t before;
    group[k] = Search::FindInSixteen(h.top, extra[k], rank, before);
    within[k] = rank - before;
  });
  // Sixteen groups of 128 values.
  Unroll<K>([&](auto k) {
    SumExtra<Search, K>(h.extraCoarse, k, 16 * group[k], extra[k]);
    uint32_t before;
    group[k] = 16 * group[k] + Search::FindInSixteen(h.coarse + 16 * group[k], extra[k], within[k], before);
    within[k] -= before;
  });
  // Eight groups of 16 values, then the sixteen values of one; the eight
  // groups read beyond the group of 128 come after the median.
  alignas(32) Counter mid[K][16];
  const Counter* groupFine[K];
  Unroll<K>([&](auto k) { groupFine[k] = h.template GroupSums<Search>(group[k], mid[k]); });
  ExtraCounts<Counter> counts;
  alignas(32) Counter wide[16];  // a sixteen's fine counts, widened
  Unroll<K>([&](auto k) {
    // The extra rows' counts of the sixteen values searched last.
    const SearchCounter* extraValues = kNoCounts<SearchCounter>;
    uint32_t before;
    int sixteen;
    if constexpr (BlockHistograms16<Counter, kMaxRows, kCarried>::kExtraMid) {
      constexpr bool kMidOffsets = BlockHistograms16<Counter, kMaxRows, kCarried>::kMidOffsets;
      SumExtra<Search, K, kMidOffsets>(h.extraMid, k, 8 * group[k], extra[k]);
      int rows[K > 1 ? K - 1 : 1] = {};
      Unroll<K - 1>([&](auto i) { rows[i] = BlockRows<uint16_t, K>::Own(k, i); });
      if constexpr (kCarried && K > 1) h.AddExtraCarries(rows, group[k], extra[k]);
      sixteen = Search::FindInSixteen(mid[k], extra[k], within[k], before);
      within[k] -= before;
      // The extra rows' values among these sixteen, when there are any:
      // in the wide worker from the rows' kept pairs of groups; below
      // radius 128 from the rows' sums of offsets where a row holds one,
      // else followed from the column they were last counted for when that
      // is near (2 pixels a column for each extra row, against d), or read.
      if (extra[k][sixteen] != 0) {
        const int wanted = 8 * group[k] + sixteen;
        if constexpr (kCarried) {
          if (h.extraWraps == 0) [[likely]] {
            // The rows' kept pairs, of every row: a test of which rows
            // hold any of the sixteen cost more than following those that
            // do not.
            const uint8_t* rowCounts[K > 1 ? K - 1 : 1];
            Unroll<K - 1>([&](auto i) {
              const int e = BlockRows<uint16_t, K>::Own(k, i);
              rowCounts[i] = RowGroup<Search>(keptRows[e], block.extraRow[e], group[k], x, r, block.side) +
                             16 * sixteen;
            });
            Search::template SumRows<K - 1>(rowCounts, extraSixteen);
            extraValues = extraSixteen;
          } else {
            // Some row holds 256 values of a group of 16 or more, which
            // its 8-bit kept counts miss: every row counted in 16 bits.
            FollowOrCountAllRows<Search>(kept[k], block, k, wanted, x, r);
            extraValues = kept[k].fine;
          }
        } else {
          // The rows holding one value give it; only the others, if any,
          // are followed or read.
          const unsigned many = h.template SinglesOfSixteen<Search>(rows, wanted, singles);
          extraValues = singles;
          if (many != 0) {
            FollowOrCountSixteen<Search>(kept[k], block, k, wanted, x, r, singles, many,
                                         [&] { return h.ValuesOfSixteen(rows, many, wanted); });
            extraValues = kept[k].fine;
          }
        }
      }
    } else {
      const Counter* extraSixteens = kNoCounts<Counter>;
      // extra[k] still holds the extra rows' counts of the sixteen groups
      // around this one.
      if (extra[k][group[k] & 15] != 0) {
        CountExtraRows<Search>(h, block, k, group[k], x - r, counts);
        extraSixteens = counts.mid;
      }
      sixteen = Search::FindInSixteen(mid[k], extraSixteens, within[k], before);
      within[k] -= before;
      if (extraSixteens != kNoCounts<Counter>) extraValues = counts.fine + 16 * sixteen;
    }
    const Counter* fine = h.SixteenFine(groupFine[k], group[k], sixteen, wide);
    median[k] = static_cast<unsigned>(128 * group[k] + 16 * sixteen +
                                      Search::FindInSixteen(fine, extraValues, within[k], before));
  });
}

// Where one block runs: from column `from` to column `to` (both included,
// either way round), with histograms counted anew at `from` or taken over
// from the block of as many rows above, which ended there; `clamp` when the
// source holds values above the range.
struct BlockRun {
  int64_t from;
  int64_t to;
  bool takeOver;
  bool clamp;
};

// Destination rows y0 .. y0 + K - 1. Everything called here is inlined, the
// unrolled loops included, so that their indices are constants; the block
// itself is not, so that only one block's frame is on the stack at a time.
template <typename Search, int K, bool kClamp, typename Histograms, typename Pixel>
[[gnu::noinline, gnu::flatten]] void MedianBlock(Histograms& h, const BlockJob<Pixel>& job, int64_t y0,
                                                 BlockRun run) {
  const Plane<const Pixel> source = job.source;
  const MedianWindow& window = job.window;
  const int64_t r = window.radius;
  const uint32_t rank = static_cast<uint32_t>(window.rank);
  const BlockRows<Pixel, K> block(source, y0, static_cast<int64_t>(window.side));
  if (run.takeOver)
    TakeOverBlock(h, source, block, run.from, r);
  else
    FillBlock(h, source, block, run.from, r);
  if constexpr (sizeof(Pixel) == 2) h.template SumTop<Search>();
  Pixel* out[K];
  Unroll<K>([&](auto k) { out[k] = job.destination.Row(y0 + k); });
  KeptSixteen kept[K];
  KeptRowPairs keptRows[kKeepsRowPairs<Histograms> && K > 1 ? 2 * (K - 1) : 1];
  const int64_t step = run.to >= run.from ? 1 : -1;
  // 16-bit bands take their slides' pixels from a copy, kColumns slides at
  // a time while that many are left, where that pays.
  constexpr bool kMayCopy = Histograms::kBandColumnPixels > 0;
  BandColumns columns{nullptr, 0};
  if constexpr (kMayCopy) columns = {h.bandColumns, Histograms::kBandColumnPixels};
  const bool copyColumns = kMayCopy && columns.Pays(block.sharedRows, source.stride * int64_t{sizeof(Pixel)});
  int copied = 0;  // slides left in the copy
  for (int64_t x = run.from;; x += step) {
    unsigned median[K];
    if constexpr (sizeof(Pixel) == 1)
      SelectColumn8<Search, K>(h, rank, median);
    else {
      if constexpr (kKeepsRowPairs<Histograms> && K > 1)
        if (x != run.from) AdvanceRowPairs(keptRows, block, x - step, x, r);
      SelectColumn16<Search, K>(h, block, rank, x, r, kept, keptRows, median);
    }
    Unroll<K>([&](auto k) { out[k][x] = static_cast<Pixel>(median[k]); });
    if (x == run.to) break;
    const int64_t leaving = step > 0 ? x - r : x + r;
    const int64_t entering = step > 0 ? x + r + 1 : x - r - 1;
    if constexpr (kMayCopy) {
      if (copyColumns && copied == 0 && (run.to - x) * step >= BandColumns::kColumns) {
        columns.Fill(block.sharedTop, source.stride, block.sharedRows, leaving, entering, step);
        copied = BandColumns::kColumns;
      }
    }
    const auto slide = [&](auto checked) {
      if (copied > 0) {
        if constexpr (kMayCopy)
          columns.template Slide<kClamp, checked>(h, block.sharedRows, BandColumns::kColumns - copied, step);
        --copied;
        SlideExtraRows<kClamp>(h, block, leaving, entering);
      } else {
        SlideBlock<kClamp, checked>(h, source, block, leaving, entering);
      }
    };
    if constexpr (Histograms::kMayWrap) {
      if (h.fineSafe)
        slide(std::false_type{});
      else
        slide(std::true_type{});
    } else {
      slide(std::true_type{});
    }
    if constexpr (sizeof(Pixel) == 2) h.template SumTop<Search>();
  }
}

template <typename Search, int K, typename Histograms, typename Pixel>
void MedianBlockOf(int rowsInBlock, Histograms& h, const BlockJob<Pixel>& job, int64_t y0, BlockRun run) {
  if constexpr (K > 1) {
    if (rowsInBlock < K) {
      MedianBlockOf<Search, K - 1>(rowsInBlock, h, job, y0, run);
      return;
    }
  }
  // 8-bit pixels never need the clamp.
  if constexpr (sizeof(Pixel) == 2) {
    if (run.clamp) {
      MedianBlock<Search, K, true>(h, job, y0, run);
      return;
    }
  }
  MedianBlock<Search, K, false>(h, job, y0, run);
}

template <typename Search, typename Counter, typename Pixel, bool kCarried = false>
void RowBlockMedian(const BlockJob<Pixel>& job) {
  constexpr bool kEight = sizeof(Pixel) == 1;
  // The 16-bit histograms with 32-bit fine counters fill the stack budget;
  // they take blocks of two rows. Carried, they take 8 (of 6 to 11, the
  // fastest as measured); with 16-bit counters 6, above which the extra
  // rows cost more than the band saves.
  constexpr int kMaxRows = kEight ? kMaxBlockRows : sizeof(Counter) == 2 ? 6 : kCarried ? 8 : 2;
  using Histograms = std::conditional_t<kEight, BlockHistograms8<Counter, kMaxRows>,
                                        BlockHistograms16<Counter, kMaxRows, kCarried>>;
  const int blockRows = BlockRowsFor<Pixel>(static_cast<int64_t>(job.window.side), kMaxRows);

  bool clamp = false;
  if constexpr (!kEight) clamp = ReadsAboveTheRange(job.source, job.rows, job.columns, job.window.radius);
  // The blocks go left to right and right to left in turn, each taking over
  // the histograms of the block above where it ended: d (d - K + 1) updates
  // of a fresh start become 2 K d.
  Histograms h;
  BlockRun run{0, job.columns - 1, false, clamp};
  for (int64_t y0 = 0; y0 < job.rows; y0 += blockRows) {
    const int rowsInBlock = job.rows - y0 < blockRows ? static_cast<int>(job.rows - y0) : blockRows;
    // Only a block as tall as the one above takes over its histograms.
    run.takeOver = run.takeOver && rowsInBlock == blockRows;
    MedianBlockOf<Search, kMaxRows>(rowsInBlock, h, job, y0, run);
    run = {run.to, run.from, true, clamp};
  }
}

}  // namespace
}  // namespace brisan::median
