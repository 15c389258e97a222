// 16-bit medians of mid-sized windows on ranks, tile by tile.
//
// The median commutes with every map that keeps the order of values, ties
// included. For a tile of destination pixels, the source region its windows
// cover (the tile widened by r on every side) holds at most kRegionPixels
// pixels, so at most that many distinct values: each source value is
// replaced by its rank among the distinct values of the region (equal
// values, equal ranks), the median of the ranks is taken, and the rank is
// turned back into its value. The ranks take 13 bits (regions of up to
// 8192 pixels, as many as the stack holds for blocks of seven rows), so the
// histograms are about a quarter of those of the values, and the search
// takes three levels: groups of 256 ranks (32 of them), groups of 16
// (sixteen in each), single ranks (sixteen in each).
//
// Within a tile, blocks of K destination rows share the histogram of their
// common band of source rows (see row_block_median.h). The 2 (K - 1) extra
// rows keep their counts in bytes: by groups of 256 and of 16 ranks one
// array per extra row, which the search of a destination row adds up for
// its own K - 1 extra rows (at most (K - 1) d values); by single rank
// already added up, one byte per destination row (see RankHistograms). The
// search never looks at pixels. The blocks of
// a tile go left to right and right to left in turn, each taking over the
// histograms of the block above where it ended, so that only the first
// block of a tile fills its windows anew.
//
// Ranks: a byte for each value, set where the value is present in the
// region; for each chunk of 16 values a bit for each value present and the
// number of values present before the chunk. The rank of v is that number
// plus the values present below v in its chunk; the values by rank are
// written chunk by chunk, eight values at a time from a table of the bits
// set in each byte.
//
// Everything here has internal linkage (see median_window.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "median/median_window.h"
#include "median/row_block_median.h"

namespace brisan::median {
namespace {

constexpr int kRankTileRows = 7;  // K

constexpr int kRankBits = 13;
constexpr int kRanks = 1 << kRankBits;
constexpr int kTopBins = kRanks / 256;
constexpr int64_t kRegionPixels = 8192;
static_assert(kRegionPixels <= kRanks && kRegionPixels % 256 == 0);

// The source region of one tile, as ranks, and the value of each rank.
// `value` has room for 16 entries beyond the last rank: the table is
// written sixteen entries at a time.
struct RankRegion {
  alignas(32) uint16_t rank[kRegionPixels];
  alignas(32) uint16_t value[kRegionPixels + 16];
  int64_t columns;  // of the region, the row stride of `rank`
};

// What the ranking needs of the values present, only while it ranks: a
// byte for each value, not 0 where it is present, and for each chunk of 16
// values an entry with the rank of its first value in the high 16 bits and
// which of its values are present in the low 16.
struct ValuesPresent {
  static constexpr int kChunks = kMax16 / 16 + 1;
  alignas(32) uint8_t present[kChunks * 16];
  alignas(32) uint32_t chunk[kChunks];
};

// For each byte: the positions of its set bits, lowest first (the rest 0),
// and how many there are.
struct SetBitsOfBytes {
  uint8_t position[256][8];
  uint8_t count[256];
};
constexpr SetBitsOfBytes MakeSetBitsOfBytes() {
  SetBitsOfBytes table{};
  for (int b = 0; b < 256; ++b) {
    int n = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) table.position[b][n++] = static_cast<uint8_t>(i);
    table.count[b] = static_cast<uint8_t>(n);
  }
  return table;
}
constexpr SetBitsOfBytes kSetBitsOfBytes = MakeSetBitsOfBytes();

// The region of rows x columns source pixels from `first`: ranks and the
// table of values.
template <typename Search>
void RankTheRegion(RankRegion& region, ValuesPresent& values, Plane<const uint16_t> source, const uint16_t* first,
                   int64_t rows, int64_t columns) {
  std::memset(values.present, 0, sizeof values.present);
  region.columns = columns;
  const uint16_t* row = first;
  for (int64_t y = 0; y < rows; ++y, row += source.stride)
    Search::MarkPresent(row, columns, values.present);
  // The chunks two at a time; the values present in each, in ascending
  // order, from rank `counted` on, eight candidates for each byte of bits
  // (the entries after the values present are overwritten by the next
  // ones, or lie beyond the last rank).
  uint32_t counted = 0;
  auto base = Search::Words(0);
  const auto eight = Search::Words(8);
  auto oneChunk = [&](int c, uint32_t bits) __attribute__((always_inline)) {
    values.chunk[c] = (counted << 16) | bits;
    const unsigned low = bits & 0xFF, high = bits >> 8;
    Search::OffsetsFrom(kSetBitsOfBytes.position[low], base, region.value + counted);
    counted += kSetBitsOfBytes.count[low];
    Search::OffsetsFrom(kSetBitsOfBytes.position[high], Search::AddWords(base, eight), region.value + counted);
    counted += kSetBitsOfBytes.count[high];
    base = Search::AddWords(Search::AddWords(base, eight), eight);
  };
  static_assert(ValuesPresent::kChunks % 2 == 1);
  for (int c = 0; c + 1 < ValuesPresent::kChunks; c += 2) {
    const uint32_t bits = Search::NonzeroBytes32(values.present + 16 * c);
    oneChunk(c, bits & 0xFFFF);
    oneChunk(c + 1, bits >> 16);
  }
  oneChunk(ValuesPresent::kChunks - 1, Search::NonzeroBytes(values.present + 16 * (ValuesPresent::kChunks - 1)));
  row = first;
  uint16_t* out = region.rank;
  for (int64_t y = 0; y < rows; ++y, row += source.stride, out += columns) Search::RankRow(values.chunk, row, columns, out);
}

// The histograms of a block of K destination rows: the shared band by rank,
// by groups of 16 ranks and, summed once per column, by groups of 256; the
// extra rows by groups of 256 and of 16 in bytes, one array per row; and
// the extra rows by single ranks in one word for each rank, whose byte k
// counts the rank in the K - 1 extra rows of destination row k. A value of
// an extra row changes one word, by the bytes of the destination rows it
// belongs to (OwnRowsOf); the search of row k at this level reads the
// sixteen words of one group (two cache lines) and takes their byte k. A
// byte holds at most (K - 1) d values, below 256, so bytes never carry
// into each other.
// The rows of the extra counts are padded so that the same group in
// different rows lies at different addresses modulo 4096 (loads and stores
// compared by those bits alone would seem to depend on each other).
struct RankHistograms {
  static constexpr int K = kRankTileRows;
  static_assert(K <= 8);
  alignas(64) uint64_t extraFine[kRegionPixels];
  alignas(32) uint16_t fine[kRegionPixels];
  alignas(32) uint16_t mid[kRanks / 16];
  alignas(32) uint16_t top[kTopBins];
  static constexpr int kExtraRows = 2 * (K - 1);
  alignas(32) uint8_t extraMid[kExtraRows][kRanks / 16 + 32];
  alignas(32) uint8_t extraTop[kExtraRows][kTopBins + 32];

  void Clear() {
    std::memset(fine, 0, sizeof fine);
    std::memset(mid, 0, sizeof mid);
    std::memset(extraFine, 0, sizeof extraFine);
    std::memset(extraMid, 0, sizeof extraMid);
    std::memset(extraTop, 0, sizeof extraTop);
  }
  void Add(unsigned v) {
    ++fine[v];
    ++mid[v >> 4];
  }
  void Replace(unsigned out, unsigned in) {
    --fine[out];
    ++fine[in];
    --mid[out >> 4];
    ++mid[in >> 4];
  }
  // Extra row e, whose value's word changes by `own`.
  void AddExtra(int e, uint64_t own, unsigned v) {
    extraFine[v] += own;
    ++extraMid[e][v >> 4];
    ++extraTop[e][v >> 8];
  }
  // Sets to 0 the counts of v in every extra row: once all the values of
  // all extra rows are set so, every count is 0.
  void ZeroExtra(int e, unsigned v) {
    extraFine[v] = 0;
    extraMid[e][v >> 4] = 0;
    extraTop[e][v >> 8] = 0;
  }
  void ReplaceExtra(int e, uint64_t own, unsigned out, unsigned in) {
    extraFine[out] -= own;
    extraFine[in] += own;
    --extraMid[e][out >> 4];
    ++extraMid[e][in >> 4];
    --extraTop[e][out >> 8];
    ++extraTop[e][in >> 8];
  }
};

// For extra row e of a block of K rows: a 1 in byte k for each destination
// row k that BlockRows::Own gives it to.
template <int K>
constexpr uint64_t OwnRowsOf(int e) {
  uint64_t own = 0;
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < K - 1; ++i)
      if (BlockRows<uint16_t, K>::Own(k, i) == e) own |= uint64_t{1} << (8 * k);
  return own;
}

// sum[i] = the counts of bins first + i, i < n (16 or 32), of the K - 1
// extra rows of destination row k (at most (K - 1) d, below 256).
template <typename Search, int K, int n, int kStride>
[[gnu::always_inline]] inline void SumOwnRows(const uint8_t (*rows)[kStride], int k, int first, uint8_t* sum) {
  const uint8_t* own[K > 1 ? K - 1 : 1];
  Unroll<K - 1>([&](auto i) __attribute__((always_inline)) { own[i] = rows[BlockRows<uint16_t, K>::Own(k, i)] + first; });
  Search::template SumByteRows<K - 1, n>(own, sum);
}

// sums[k] as SumOwnRows gives it for each destination row k, with the
// same first bin for all: the own rows of row k are those of row k - 1
// with one extra row above the band fewer and one below it more.
template <typename Search, int K, int kStride>
[[gnu::always_inline]] inline void SumOwnRowsOfEach(const uint8_t (*rows)[kStride], int first, uint8_t (*sums)[16]) {
  SumOwnRows<Search, K, 16>(rows, 0, first, sums[0]);
  Unroll<K - 1>([&](auto k) __attribute__((always_inline)) {
    Search::StepBytes(sums[k], rows[K - 1 + k] + first, rows[k] + first, sums[k + 1]);
  });
}

// Destination rows y0 .. y0 + K - 1 of the tile, whose window of (row y,
// column x) covers region rows y .. y + 2r and columns x .. x + 2r.
template <typename Search, int K>
struct RankBlock {
  static constexpr int kExtra = 2 * (K - 1);
  RankHistograms* histograms;
  const RankRegion* region;
  int64_t side;
  int64_t stride;
  uint32_t rank;
  const uint16_t* sharedTop;
  int64_t sharedRows;
  const uint16_t* extraRow[kExtra > 0 ? kExtra : 1];
  uint16_t* out[K];

  [[gnu::always_inline]] RankBlock(RankHistograms& h, const RankRegion& rankRegion, int64_t y0,
                                   const MedianWindow& window, Plane<uint16_t> destination)
      : histograms(&h), region(&rankRegion) {
    const int64_t r = window.radius;
    side = static_cast<int64_t>(window.side);
    stride = region->columns;
    rank = static_cast<uint32_t>(window.rank);
    sharedTop = region->rank + (y0 + K - 1) * stride;
    sharedRows = side - K + 1;
    for (int e = 0; e < kExtra; ++e)
      extraRow[e] = region->rank + (e < K - 1 ? y0 + e : y0 + 2 * r + 1 + (e - (K - 1))) * stride;
    Unroll<K>([&](auto k) { out[k] = destination.Row(y0 + k); });
  }

  // The histograms of the first windows.
  [[gnu::always_inline]] void Start() const {
    RankHistograms& h = *histograms;
    const int64_t side = this->side, stride = this->stride, sharedRows = this->sharedRows;
    const uint16_t* extraRow[kExtra > 0 ? kExtra : 1];
    Unroll<kExtra>([&](auto e) { extraRow[e] = this->extraRow[e]; });
    h.Clear();
    const uint16_t* row = sharedTop;
    for (int64_t i = 0; i < sharedRows; ++i, row += stride)
      for (int64_t x = 0; x < side; ++x) h.Add(row[x]);
    Unroll<kExtra>([&](auto e) {
      for (int64_t x = 0; x < side; ++x) h.AddExtra(e, OwnRowsOf<K>(e), extraRow[e][x]);
    });
  }

  // The medians of column x, each level for all K rows before the next, so
  // that the K chains of dependent steps overlap.
  // Byte stores may alias anything, the members of the block too: the
  // methods below work on local copies, which stay in registers.
  [[gnu::always_inline]] void Select(int64_t x) const {
    RankHistograms& h = *histograms;
    const uint32_t rank = this->rank;
    const uint16_t* const value = region->value;
    uint16_t* out[K];
    Unroll<K>([&](auto k) { out[k] = this->out[k]; });
    static_assert(kTopBins == 32);
    // The upper sixteen groups of 256 (ranks from 4096) only when a search
    // gets there: the middle rank of a region lies below 4096, and so do
    // most medians.
    Search::ChunkSums16(h.mid, h.top);
    bool upperSummed = false;
    // The rank sought within the bins of each level, as the search of the
    // instruction set keeps it.
    using Limit = decltype(Search::LimitOf(0));
    const Limit all = Search::LimitOf(rank);
    int group[K];
    Limit within[K];
    alignas(32) uint8_t topExtra[K][16];
    SumOwnRowsOfEach<Search, K>(h.extraTop, 0, topExtra);
    Unroll<K>([&](auto k) __attribute__((always_inline)) {
      alignas(32) uint8_t extra[16];
      group[k] = Search::FindLimited(h.top, topExtra[k], all, within[k]);
      if (group[k] == 16) [[unlikely]] {
        if (!upperSummed) {
          Search::ChunkSums16(h.mid + 256, h.top + 16);
          upperSummed = true;
        }
        SumOwnRows<Search, K, 16>(h.extraTop, k, 16, extra);
        group[k] = 16 + Search::FindLimited(h.top + 16, extra, within[k], within[k]);
      }
    });
    Unroll<K>([&](auto k) __attribute__((always_inline)) {
      alignas(32) uint8_t extra[16];
      SumOwnRows<Search, K, 16>(h.extraMid, k, 16 * group[k], extra);
      group[k] = 16 * group[k] + Search::FindLimited(h.mid + 16 * group[k], extra, within[k], within[k]);
    });
    Unroll<K>([&](auto k) __attribute__((always_inline)) {
      const int found =
          16 * group[k] + Search::FindLimitedOwn(h.fine + 16 * group[k], h.extraFine + 16 * group[k], k, within[k]);
      out[k][x] = value[found];
    });
  }

  // From column x to x + 1.
  [[gnu::always_inline]] void Slide(int64_t x) const {
    RankHistograms& h = *histograms;
    const int64_t side = this->side, stride = this->stride, sharedRows = this->sharedRows;
    const uint16_t* row = sharedTop + x;
    for (int64_t i = 0; i < sharedRows; ++i, row += stride) h.Replace(row[0], row[side]);
    ReplaceInExtraRows(h, x, 0, side);
  }

  // In each extra row, the value at column x + out leaves and the one at
  // x + in enters. The extra rows above the band are consecutive rows of
  // the region, and so are those below it: two pointers stepping by the
  // stride reach them all, and no value waits in memory for its update.
  [[gnu::always_inline]] void ReplaceInExtraRows(RankHistograms& h, int64_t x, int64_t out, int64_t in) const {
    if constexpr (K > 1) {
      const int64_t stride = this->stride;
      const uint16_t* above = extraRow[0] + x;
      const uint16_t* below = extraRow[K - 1] + x;
      Unroll<K - 1>([&](auto e) __attribute__((always_inline)) {
        h.ReplaceExtra(e, OwnRowsOf<K>(e), above[out], above[in]);
        h.ReplaceExtra(K - 1 + e, OwnRowsOf<K>(K - 1 + e), below[out], below[in]);
        above += stride;
        below += stride;
      });
    }
  }
};

// From column x to x - 1.
template <typename Search, int K>
[[gnu::always_inline]] inline void SlideLeft(const RankBlock<Search, K>& block, int64_t x) {
  RankHistograms& h = *block.histograms;
  const int64_t side = block.side, stride = block.stride, sharedRows = block.sharedRows;
  const uint16_t* row = block.sharedTop + x - 1;
  for (int64_t i = 0; i < sharedRows; ++i, row += stride) h.Replace(row[side], row[0]);
  block.ReplaceInExtraRows(h, x - 1, side, 0);
}

// The histograms of `from`, at window column x, become those of `to`, the
// block K rows below it, at the same column: the band loses its first K
// rows and gains K rows below it, and every extra row of a destination row
// is replaced, value for value, by the extra row in the same place of the
// block below.
template <typename Search, int K>
[[gnu::always_inline]] inline void MoveDown(const RankBlock<Search, K>& from, const RankBlock<Search, K>& to,
                                            int64_t x) {
  RankHistograms& h = *from.histograms;
  const int64_t side = from.side, stride = from.stride;
  const uint16_t* leaving = from.sharedTop + x;
  const uint16_t* entering = to.sharedTop + (to.sharedRows - K) * stride + x;
  for (int i = 0; i < K; ++i, leaving += stride, entering += stride)
    for (int64_t c = 0; c < side; ++c) h.Replace(leaving[c], entering[c]);
  // An extra row's counts are those of its d values under the window
  // alone: setting their bins to 0 empties them, with stores that wait for
  // no load.
  for (int e = 0; e < RankBlock<Search, K>::kExtra; ++e) {
    const uint16_t* out = from.extraRow[e] + x;
    for (int64_t c = 0; c < side; ++c) h.ZeroExtra(e, out[c]);
  }
  Unroll<RankBlock<Search, K>::kExtra>([&](auto e) {
    const uint16_t* in = to.extraRow[e] + x;
    for (int64_t c = 0; c < side; ++c) h.AddExtra(e, OwnRowsOf<K>(e), in[c]);
  });
}

// The full blocks of K rows of a tile, `blocks` of them, in turn left to
// right and right to left, each taking over the histograms of the one
// before at the column where it ended.
template <typename Search, int K>
[[gnu::noinline, gnu::flatten]] void RankBlocksSnaking(RankHistograms& h, const RankRegion& region, int64_t blocks,
                                                       int64_t columns, const MedianWindow& window,
                                                       Plane<uint16_t> destination) {
  RankBlock<Search, K> block(h, region, 0, window, destination);
  block.Start();
  int64_t x = 0;
  for (int64_t b = 0;;) {
    if (b % 2 == 0) {
      for (;; ++x) {
        block.Select(x);
        if (x + 1 == columns) break;
        block.Slide(x);
      }
    } else {
      for (;; --x) {
        block.Select(x);
        if (x == 0) break;
        SlideLeft(block, x);
      }
    }
    if (++b == blocks) break;
    const RankBlock<Search, K> below(h, region, b * K, window, destination);
    MoveDown(block, below, x);
    block = below;
  }
}

// One block of K rows from y0.
template <typename Search, int K>
[[gnu::noinline, gnu::flatten]] void RankBlockRows(RankHistograms& h, const RankRegion& region, int64_t y0,
                                                   int64_t columns, const MedianWindow& window,
                                                   Plane<uint16_t> destination) {
  RankBlock<Search, K> block(h, region, y0, window, destination);
  block.Start();
  for (int64_t x = 0;; ++x) {
    block.Select(x);
    if (x + 1 == columns) break;
    block.Slide(x);
  }
}

template <typename Search, int K>
void RankBlockOf(int rowsInBlock, RankHistograms& h, const RankRegion& region, int64_t y0, int64_t columns,
                 const MedianWindow& window, Plane<uint16_t> destination) {
  if constexpr (K > 1) {
    if (rowsInBlock < K) {
      RankBlockOf<Search, K - 1>(rowsInBlock, h, region, y0, columns, window, destination);
      return;
    }
  }
  RankBlockRows<Search, K>(h, region, y0, columns, window, destination);
}

// The radii served: from 7, where the comparator networks become slower,
// to 20, the largest at which the extra rows' byte counters, summed for a
// destination row, hold the (K - 1) d values of seven-row blocks (beyond
// it the row blocks of the whole plane are about as fast, on random data of
// the full range); and the region must hold a tile of some size.
constexpr int64_t kSmallestRankTileRadius = 7;
constexpr int64_t kLargestRankTileRadius = 20;
static_assert((kRankTileRows - 1) * (2 * kLargestRankTileRadius + 1) <= 255);

// The tile of rows x columns for a radius: of those whose region fits
// kRegionPixels, the one with the least work per destination pixel, as
// estimated from the ranking of its region and the first windows of its
// blocks.
struct TileShape {
  int64_t rows;
  int64_t columns;
};

inline TileShape TileShapeFor(int64_t r, int64_t rows, int64_t columns) {
  constexpr int64_t K = kRankTileRows;
  const int64_t side = 2 * r + 1;
  // In counter updates: ranking a region pixel, clearing the histograms,
  // filling the first windows of a tile (two counters for each pixel of the
  // band, three for each of an extra row) and moving down one block (twice
  // as many: one out, one in).
  constexpr int64_t kRankCost = 4;
  constexpr int64_t kClearCost = 2000;
  const int64_t fillCost = 2 * (side - K + 1) * side + 3 * 2 * (K - 1) * side;
  const int64_t moveCost = 4 * K * side + 6 * 2 * (K - 1) * side;
  TileShape best{0, 0};
  int64_t bestCost = 0, bestPixels = 1;
  for (int64_t tileRows = K; tileRows + 2 * r <= kRegionPixels / side; tileRows += K) {
    int64_t tileColumns = kRegionPixels / (tileRows + 2 * r) - 2 * r;
    if (tileColumns > columns) tileColumns = columns;
    const int64_t usedRows = tileRows < rows ? tileRows : rows;
    const int64_t pixels = usedRows * tileColumns;
    const int64_t region = (usedRows + 2 * r) * (tileColumns + 2 * r);
    const int64_t blocks = (usedRows + K - 1) / K;
    const int64_t cost = kRankCost * region + kClearCost + fillCost + (blocks - 1) * moveCost;
    // cost / pixels below bestCost / bestPixels
    if (best.rows == 0 || cost * bestPixels < bestCost * pixels) {
      best = {tileRows, tileColumns};
      bestCost = cost;
      bestPixels = pixels;
    }
    if (tileRows >= rows) break;
  }
  return best;
}

// Asks for the cache lines of rows x columns source pixels from `first`;
// reads nothing.
inline void PrefetchRegion(Plane<const uint16_t> source, const uint16_t* first, int64_t rows, int64_t columns) {
  const uint16_t* row = first;
  for (int64_t y = 0; y < rows; ++y, row += source.stride) {
    for (int64_t x = 0; x < columns; x += 32) __builtin_prefetch(row + x, 0, 2);
    __builtin_prefetch(row + columns - 1, 0, 2);
  }
}

// False, with nothing written, when no tile fits the radius.
template <typename Search>
bool RankTileMedian(Plane<const uint16_t> source, Plane<uint16_t> destination, int64_t rows, int64_t columns,
                    const MedianWindow& window) {
  const int64_t r = window.radius;
  if (r < kSmallestRankTileRadius || r > kLargestRankTileRadius) return false;
  const TileShape shape = TileShapeFor(r, rows, columns);
  if (shape.rows == 0) return false;
  RankRegion region;
  // The histograms are cleared after each ranking: the two share the stack.
  union Scratch {
    ValuesPresent values;
    RankHistograms histograms;
  } scratch;
  RankHistograms& h = scratch.histograms;
  for (int64_t ty = 0; ty < rows; ty += shape.rows) {
    const int64_t tileRows = rows - ty < shape.rows ? rows - ty : shape.rows;
    for (int64_t tx = 0; tx < columns; tx += shape.columns) {
      const int64_t tileColumns = columns - tx < shape.columns ? columns - tx : shape.columns;
      RankTheRegion<Search>(region, scratch.values, source, source.Row(ty - r) + (tx - r), tileRows + 2 * r, tileColumns + 2 * r);
      // The next tile's source region, on its way into the cache while this
      // tile's medians are taken: its short rows are no stream that the
      // processor would fetch ahead by itself.
      {
        int64_t nextY = ty, nextX = tx + shape.columns;
        if (nextX >= columns) {
          nextY = ty + shape.rows;
          nextX = 0;
        }
        if (nextY < rows) {
          const int64_t nextRows = (rows - nextY < shape.rows ? rows - nextY : shape.rows) + 2 * r;
          const int64_t nextColumns = (columns - nextX < shape.columns ? columns - nextX : shape.columns) + 2 * r;
          PrefetchRegion(source, source.Row(nextY - r) + (nextX - r), nextRows, nextColumns);
        }
      }
      const Plane<uint16_t> tile{destination.Row(ty) + tx, destination.stride};
      const int64_t fullBlocks = tileRows / kRankTileRows;
      if (fullBlocks > 0) RankBlocksSnaking<Search, kRankTileRows>(h, region, fullBlocks, tileColumns, window, tile);
      const int64_t y0 = fullBlocks * kRankTileRows;
      if (y0 < tileRows)
        RankBlockOf<Search, kRankTileRows>(static_cast<int>(tileRows - y0), h, region, y0, tileColumns, window, tile);
    }
  }
  return true;
}

}  // namespace
}  // namespace brisan::median
