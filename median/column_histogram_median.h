// 8-bit medians whose work per pixel does not grow with the window: one
// histogram for each source column.
//
// The plane is cut into vertical strips, as wide as the column histograms
// of kStripColumns source columns allow (2r of them are shared with the
// next strip). Each source column of a strip keeps the histogram of its d
// values under the window's rows, fine (256 bins) and coarse (16 groups of
// 16 values), in bytes: a column holds at most d <= 255 values below
// radius 128. Moving the windows down one row changes each column by one
// value leaving and one entering.
//
// Along a row, the window's coarse counts are the sum of its d columns'
// coarse counts, slid by one column in and one out. The fine counts are
// needed only for the group that holds the median: each group's are
// brought up to date only when the median falls in it, from the column at
// which they were last current (or summed anew when that lies farther back
// than it is cheaper to step). The counts of the group in hand stay in
// registers while the median stays in it; the fine bins are stored group by
// group, so that stepping a group across columns reads memory in order.
//
// The search is the plain two-level search from the low end: the first
// group whose running sum passes the rank, then the first value within it.
// The columns keep running counts (of the groups up to each, of the values
// of a group up to each), so that the window's are sums too, and each level
// of the search is one comparison of sixteen running counts with the rank.
//
// The vector operations on sixteen 16-bit counts come from Columns (one
// struct per instruction set). Everything here has internal linkage (see
// median_window.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "median/median_window.h"

namespace brisan::median {
namespace {

// Source columns of one strip: 272 bytes each, 126208 bytes in all.
constexpr int64_t kStripColumns = 464;

// The largest radius served: a column's counts fit a byte.
constexpr int64_t kLargestColumnRadius = 127;
static_assert(kStripColumns > 2 * kLargestColumnRadius);

// from[k][i] is 1 for i >= k: what one value in bin k adds to sixteen
// running counts (bytes or words).
template <typename Count>
struct RunningOnes {
  alignas(32) Count from[16][16];
};
template <typename Count>
constexpr RunningOnes<Count> MakeRunningOnes() {
  RunningOnes<Count> ones{};
  for (int k = 0; k < 16; ++k)
    for (int i = k; i < 16; ++i) ones.from[k][i] = 1;
  return ones;
}
template <typename Count>
constexpr RunningOnes<Count> kRunningOnes = MakeRunningOnes<Count>();

// The counts of each column are running counts, so that a search compares
// them with the rank at once: coarse[c][k] counts the column's values of
// groups 0 to k, fine[g][c][i] its values 16 g to 16 g + i.
template <typename Columns>
struct StripHistograms {
  alignas(32) uint8_t coarse[kStripColumns][16];
  alignas(32) uint8_t fine[16][kStripColumns][16];  // by group, then by column

  void Clear(int64_t columns) {
    std::memset(coarse, 0, sizeof coarse[0] * columns);
    for (auto& group : fine) std::memset(group, 0, sizeof group[0] * columns);
  }
  [[gnu::always_inline]] void Add(int64_t c, unsigned v) {
    Columns::AddBytes(coarse[c], kRunningOnes<uint8_t>.from[v >> 4]);
    Columns::AddBytes(fine[v >> 4][c], kRunningOnes<uint8_t>.from[v & 15]);
  }
  [[gnu::always_inline]] void Replace(int64_t c, unsigned out, unsigned in) {
    Columns::StepBytes(coarse[c], kRunningOnes<uint8_t>.from[in >> 4], kRunningOnes<uint8_t>.from[out >> 4]);
    Columns::SubtractBytes(fine[out >> 4][c], kRunningOnes<uint8_t>.from[out & 15]);
    Columns::AddBytes(fine[in >> 4][c], kRunningOnes<uint8_t>.from[in & 15]);
  }
};

// The window's fine counts of one group, kept for the columns at which the
// median left the group.
template <typename Columns>
struct SavedFineCounts {
  using Counts = typename Columns::Counts;
  alignas(32) uint16_t counts[16][16];
  int64_t at[16];  // the window column at which counts[g] is current

  explicit SavedFineCounts(int64_t side) {
    // Far enough back that every group is summed anew at first use.
    for (int64_t& column : at) column = -2 * side;
  }

  // Group g's counts for the window at column x (first source column x).
  [[gnu::always_inline]] Counts At(const StripHistograms<Columns>& h, int g, int64_t x, int64_t side) const {
    const uint8_t(*columns)[16] = h.fine[g];
    const int64_t steps = x - at[g];
    if (2 * steps > side) {
      Counts sum = Columns::Zero();
      for (int64_t c = x; c < x + side; ++c) sum = Columns::Add(sum, columns[c]);
      return sum;
    }
    Counts counts = Columns::Load(this->counts[g]);
    for (int64_t t = at[g] + 1; t <= x; ++t) counts = Columns::Step(counts, columns[t + side - 1], columns[t - 1]);
    return counts;
  }
  [[gnu::always_inline]] void Keep(int g, Counts counts, int64_t x) {
    Columns::Store(this->counts[g], counts);
    at[g] = x;
  }
};

// The medians of one row of a strip, `width` pixels, from the column
// histograms of its width + 2r source columns.
template <typename Columns>
[[gnu::noinline]] void StripRowMedians(const StripHistograms<Columns>& h, int64_t width, int64_t side, uint32_t rank,
                                       uint8_t* out) {
  using Counts = typename Columns::Counts;
  Counts coarse = Columns::Zero();
  for (int64_t c = 0; c < side; ++c) coarse = Columns::Add(coarse, h.coarse[c]);
  SavedFineCounts<Columns> saved(side);
  const Counts all = Columns::Broadcast(rank);
  // The window's running coarse counts, one word after a 0: word g is the
  // count of the groups before group g.
  alignas(32) uint16_t running[32] = {};
  int group = -1;
  Counts fine = Columns::Zero();
  for (int64_t x = 0;; ++x) {
    // The groups whose running count is at most the rank lie before the
    // median's; so do, within its group, the values whose running count
    // with the groups before is at most the rank.
    const int g = Columns::CountAtMost(coarse, all);
    Columns::StoreUnaligned(running + 1, coarse);
    if (g == group) [[likely]] {
      fine = Columns::Step(fine, h.fine[g][x + side - 1], h.fine[g][x - 1]);
    } else {
      if (group >= 0) saved.Keep(group, fine, x - 1);
      fine = saved.At(h, g, x, side);
      group = g;
    }
    const Counts within = Columns::Subtract(all, Columns::BroadcastFrom(running + g));
    out[x] = static_cast<uint8_t>(16 * g + Columns::CountAtMost(fine, within));
    if (x + 1 == width) break;
    coarse = Columns::Step(coarse, h.coarse[x + side], h.coarse[x]);
  }
}

// Moves the column histograms of a strip's `columns` source columns from
// `leaving` one row down to `entering`.
template <typename Columns>
[[gnu::noinline]] void StepColumnsDown(StripHistograms<Columns>& h, const uint8_t* leaving, const uint8_t* entering,
                                       int64_t columns) {
  for (int64_t c = 0; c < columns; ++c) h.Replace(c, leaving[c], entering[c]);
}

// Radii 1 to kLargestColumnRadius, on rows of any width.
template <typename Columns>
void ColumnHistogramMedian8(Plane<const uint8_t> source, Plane<uint8_t> destination, int64_t rows, int64_t columns,
                            const MedianWindow& window) {
  const int64_t r = window.radius;
  const int64_t side = static_cast<int64_t>(window.side);
  const uint32_t rank = static_cast<uint32_t>(window.rank);
  // Strips of nearly equal width, each at most as wide as the histograms
  // allow.
  const int64_t widest = kStripColumns - 2 * r;
  const int64_t strips = (columns + widest - 1) / widest;
  const int64_t width = (columns + strips - 1) / strips;
  StripHistograms<Columns> h;
  for (int64_t x0 = 0; x0 < columns; x0 += width) {
    const int64_t stripWidth = columns - x0 < width ? columns - x0 : width;
    const int64_t stripColumns = stripWidth + 2 * r;
    h.Clear(stripColumns);
    for (int64_t wy = -r; wy <= r; ++wy) {
      const uint8_t* row = source.Row(wy) + (x0 - r);
      for (int64_t c = 0; c < stripColumns; ++c) h.Add(c, row[c]);
    }
    for (int64_t y = 0; y < rows; ++y) {
      if (y > 0) StepColumnsDown(h, source.Row(y - 1 - r) + (x0 - r), source.Row(y + r) + (x0 - r), stripColumns);
      StripRowMedians<Columns>(h, stripWidth, side, rank, destination.Row(y) + x0);
    }
  }
}

}  // namespace
}  // namespace brisan::median
