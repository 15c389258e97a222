// Medians of small windows by comparator networks on vectors of pixels: each
// lane of a vector is one destination pixel, and the same sequence of
// minimum and maximum operations gives every lane the median of its window.
// The result is the window's median whatever the values, so it equals the
// sliding histogram's pixel for pixel.
//
// The networks are built at compile time from Batcher's odd-even merge:
//   level 0   each window column of d = 2r + 1 pixels is sorted;
//   level k   two sorted runs of level k - 1, 2^(k-1) columns apart, are merged
//             into one sorted run of 2^k columns;
//   final     the window's columns are covered from the left by runs of the
//             largest levels that fit, and these are merged by a network
//             pruned to the one output of the middle rank.
// Levels 0 to k are computed once per column position of a row segment and
// kept in small buffers, so windows that share columns share that work.
//
// Everything here has internal linkage, so that the files built for each
// instruction set each get their own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "median/median_window.h"

namespace brisan::median {
namespace {

// ---------------------------------------------------------------------------
// Network construction (compile time only)

struct Comparator {
  uint16_t low;   // receives the smaller value
  uint16_t high;  // receives the larger value
  bool keepLow;   // whether the smaller value is used afterwards
  bool keepHigh;  // whether the larger value is used afterwards
};

constexpr int kLargestNetworkSide = 15;
constexpr int kMaxNetworkWires = kLargestNetworkSide * kLargestNetworkSide;
constexpr size_t kMaxComparators = 4096;

struct ComparatorList {
  Comparator items[kMaxComparators]{};
  size_t count = 0;
  constexpr void Add(int low, int high) {
    items[count++] = {static_cast<uint16_t>(low), static_cast<uint16_t>(high), true, true};
  }
};

// A run of wires holding values in ascending order.
struct WireRun {
  uint16_t wires[kMaxNetworkWires]{};
  int size = 0;
};

// The position pairs of Batcher's odd-even merge of positions lo..hi with
// step r, in the order the merge compares them.
struct PositionPairs {
  int first[2 * kMaxNetworkWires * 8]{};
  int second[2 * kMaxNetworkWires * 8]{};
  int count = 0;
};

constexpr void OddEvenMergePairs(int lo, int hi, int r, PositionPairs& pairs) {
  const int step = r * 2;
  if (step < hi - lo) {
    OddEvenMergePairs(lo, hi, step, pairs);
    OddEvenMergePairs(lo + r, hi, step, pairs);
    for (int i = lo + r; i < hi - r; i += step) {
      pairs.first[pairs.count] = i;
      pairs.second[pairs.count++] = i + r;
    }
  } else {
    pairs.first[pairs.count] = lo;
    pairs.second[pairs.count++] = lo + r;
  }
}

// Appends the comparators that merge two ascending runs into one. Both runs
// are padded at their top with +infinity to a power of two; comparisons with
// padding decide nothing and are left out.
constexpr WireRun MergeRuns(const WireRun& a, const WireRun& b, ComparatorList& out) {
  const int n = a.size > b.size ? a.size : b.size;
  int p = 1;
  while (p < n) p *= 2;
  int position[4 * kMaxNetworkWires]{};
  for (int i = 0; i < 2 * p; ++i) position[i] = -1;
  for (int i = 0; i < a.size; ++i) position[i] = a.wires[i];
  for (int i = 0; i < b.size; ++i) position[p + i] = b.wires[i];
  PositionPairs pairs;
  OddEvenMergePairs(0, 2 * p - 1, 1, pairs);
  for (int k = 0; k < pairs.count; ++k) {
    const int i = pairs.first[k], j = pairs.second[k];
    if (position[j] < 0) continue;  // anything against +infinity stays put
    if (position[i] < 0) {          // +infinity moves up, the value down
      position[i] = position[j];
      position[j] = -1;
      continue;
    }
    out.Add(position[i], position[j]);
  }
  WireRun merged;
  for (int i = 0; i < 2 * p; ++i)
    if (position[i] >= 0) merged.wires[merged.size++] = static_cast<uint16_t>(position[i]);
  return merged;
}

// Merges runs, always the two shortest first, into one ascending run.
template <int kCapacity>
constexpr WireRun MergeAll(WireRun (&runs)[kCapacity], int count, ComparatorList& out) {
  while (count > 1) {
    // Stable order by length, as the shortest two go first.
    for (int i = 1; i < count; ++i)
      for (int j = i; j > 0 && runs[j].size < runs[j - 1].size; --j) {
        const WireRun t = runs[j];
        runs[j] = runs[j - 1];
        runs[j - 1] = t;
      }
    const WireRun merged = MergeRuns(runs[0], runs[1], out);
    for (int i = 2; i < count; ++i) runs[i - 2] = runs[i];
    count -= 2;
    runs[count++] = merged;
  }
  return runs[0];
}

// Keeps only the comparators that lead to one of the wanted wires, and of
// each only the outputs that are used.
constexpr ComparatorList Prune(const ComparatorList& all, const bool (&wanted)[kMaxNetworkWires]) {
  bool needed[kMaxNetworkWires]{};
  for (int w = 0; w < kMaxNetworkWires; ++w) needed[w] = wanted[w];
  bool keep[kMaxComparators]{};
  Comparator kept[kMaxComparators]{};
  for (size_t k = all.count; k-- > 0;) {
    Comparator c = all.items[k];
    c.keepLow = needed[c.low];
    c.keepHigh = needed[c.high];
    if (!c.keepLow && !c.keepHigh) continue;
    keep[k] = true;
    kept[k] = c;
    needed[c.low] = needed[c.high] = true;
  }
  ComparatorList pruned;
  for (size_t k = 0; k < all.count; ++k)
    if (keep[k]) pruned.items[pruned.count++] = kept[k];
  return pruned;
}

// Everything the network path needs for one window side d.
struct WindowNetwork {
  int side = 0;
  int levels = 0;             // merge levels kept in buffers, 0 to 3
  ComparatorList sortColumn;  // level 0: wires 0..d-1 sorted; rank i on wire sortOrder[i]
  uint16_t sortOrder[kLargestNetworkSide]{};
  ComparatorList merge[4];  // level k: wires 0..n-1 and n..2n-1 merged; rank i on mergeOrder[k][i]
  uint16_t mergeOrder[4][8 * kLargestNetworkSide]{};
  int blockCount = 0;  // runs covering the window, from its left
  int blockLevel[kLargestNetworkSide]{};
  int blockColumn[kLargestNetworkSide]{};  // first window column of the run
  int blockFirstWire[kLargestNetworkSide]{};
  ComparatorList select;  // final: the median lands on wire medianWire
  int medianWire = 0;
};

constexpr WindowNetwork BuildWindowNetwork(int side, int largestLevel) {
  WindowNetwork net;
  net.side = side;

  // Level 0: a merge tree of single wires sorts a column.
  {
    WireRun singles[kLargestNetworkSide];
    for (int i = 0; i < side; ++i) {
      singles[i].wires[0] = static_cast<uint16_t>(i);
      singles[i].size = 1;
    }
    const WireRun sorted = MergeAll(singles, side, net.sortColumn);
    for (int i = 0; i < side; ++i) net.sortOrder[i] = sorted.wires[i];
  }

  // The window's columns, covered from the left by runs of 2^k columns,
  // largest first.
  int remaining = side, column = 0, wire = 0, level = largestLevel;
  while (remaining > 0) {
    while ((1 << level) > remaining) --level;
    net.blockLevel[net.blockCount] = level;
    net.blockColumn[net.blockCount] = column;
    net.blockFirstWire[net.blockCount] = wire;
    ++net.blockCount;
    if (level > net.levels) net.levels = level;
    column += 1 << level;
    wire += side << level;
    remaining -= 1 << level;
  }

  // Levels 1.. : full merges of two runs of the level below.
  for (int k = 1; k <= net.levels; ++k) {
    const int n = side << (k - 1);
    WireRun a, b;
    for (int i = 0; i < n; ++i) {
      a.wires[i] = static_cast<uint16_t>(i);
      b.wires[i] = static_cast<uint16_t>(n + i);
    }
    a.size = b.size = n;
    const WireRun merged = MergeRuns(a, b, net.merge[k]);
    for (int i = 0; i < 2 * n; ++i) net.mergeOrder[k][i] = merged.wires[i];
  }

  // Final: the runs merged, pruned to the middle rank.
  {
    WireRun runs[kLargestNetworkSide];
    for (int b = 0; b < net.blockCount; ++b) {
      const int n = side << net.blockLevel[b];
      for (int i = 0; i < n; ++i) runs[b].wires[i] = static_cast<uint16_t>(net.blockFirstWire[b] + i);
      runs[b].size = n;
    }
    ComparatorList all;
    const WireRun merged = MergeAll(runs, net.blockCount, all);
    net.medianWire = merged.wires[(side * side) / 2];
    bool wanted[kMaxNetworkWires]{};
    wanted[net.medianWire] = true;
    net.select = Prune(all, wanted);
  }
  return net;
}

// The side of each network and the largest merge level it keeps, chosen for
// the fewest operations per window.
constexpr int LargestLevelFor(int side) { return side <= 5 ? 1 : 2; }

// The whole construction, for compile time only: it is large, and nothing
// below reads it at run time.
template <int kSide>
inline constexpr WindowNetwork kBuiltNetwork = BuildWindowNetwork(kSide, LargestLevelFor(kSide));

// The networks as the vector code takes them: comparator lists of their
// exact length, and the small tables of where each rank lands.
enum NetworkPart { kSortPart = 0, kMergePart1 = 1, kMergePart2 = 2, kMergePart3 = 3, kSelectPart = 4 };

constexpr const ComparatorList& PartOf(const WindowNetwork& net, int part) {
  return part == kSortPart ? net.sortColumn : part == kSelectPart ? net.select : net.merge[part];
}

template <size_t N>
struct Comparators {
  Comparator items[N > 0 ? N : 1];
  static constexpr size_t kCount = N;
};

template <int kSide, int kPart>
inline constexpr auto kComparators = [] {
  constexpr const ComparatorList& list = PartOf(kBuiltNetwork<kSide>, kPart);
  Comparators<list.count> exact{};
  for (size_t i = 0; i < list.count; ++i) exact.items[i] = list.items[i];
  return exact;
}();

struct NetworkShape {
  int levels;
  uint16_t sortOrder[kLargestNetworkSide];
  uint16_t mergeOrder[4][8 * kLargestNetworkSide];
  int blockCount;
  int blockLevel[kLargestNetworkSide];
  int blockColumn[kLargestNetworkSide];
  int blockFirstWire[kLargestNetworkSide];
  int medianWire;
};

template <int kSide>
inline constexpr NetworkShape kNetworkShape = [] {
  constexpr const WindowNetwork& net = kBuiltNetwork<kSide>;
  NetworkShape shape{};
  shape.levels = net.levels;
  for (int i = 0; i < kLargestNetworkSide; ++i) shape.sortOrder[i] = net.sortOrder[i];
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 8 * kLargestNetworkSide; ++i) shape.mergeOrder[k][i] = net.mergeOrder[k][i];
  shape.blockCount = net.blockCount;
  for (int b = 0; b < kLargestNetworkSide; ++b) {
    shape.blockLevel[b] = net.blockLevel[b];
    shape.blockColumn[b] = net.blockColumn[b];
    shape.blockFirstWire[b] = net.blockFirstWire[b];
  }
  shape.medianWire = net.medianWire;
  return shape;
}();

// ---------------------------------------------------------------------------
// Running a network on vectors
//
// Ops describes one vector type: Vector, kLanes, Pixel, Min, Max, Load and
// Store (unaligned, in the network's working form), LoadPixels (source
// pixels into working form) and StorePixels (working form into destination
// pixels, clamped to the valid range).

template <typename Ops, Comparator kC>
[[gnu::always_inline]] inline void CompareExchange(typename Ops::Vector* w) {
  if constexpr (kC.keepLow && kC.keepHigh) {
    const typename Ops::Vector low = Ops::Min(w[kC.low], w[kC.high]);
    w[kC.high] = Ops::Max(w[kC.low], w[kC.high]);
    w[kC.low] = low;
  } else if constexpr (kC.keepLow) {
    w[kC.low] = Ops::Min(w[kC.low], w[kC.high]);
  } else {
    w[kC.high] = Ops::Max(w[kC.low], w[kC.high]);
  }
}

template <typename Ops, int kSide, int kPart, size_t kFirst, size_t... I>
[[gnu::always_inline]] inline void RunComparatorChunk(typename Ops::Vector* w, std::index_sequence<I...>) {
  (CompareExchange<Ops, kComparators<kSide, kPart>.items[kFirst + I]>(w), ...);
}

// The comparators in chunks of at most 128, which every compiler expands.
template <typename Ops, int kSide, int kPart, size_t kFirst = 0>
[[gnu::always_inline]] inline void RunComparators(typename Ops::Vector* w) {
  constexpr size_t kCount = kComparators<kSide, kPart>.kCount;
  if constexpr (kFirst < kCount) {
    constexpr size_t kChunk = kCount - kFirst < 128 ? kCount - kFirst : 128;
    RunComparatorChunk<Ops, kSide, kPart, kFirst>(w, std::make_index_sequence<kChunk>{});
    RunComparators<Ops, kSide, kPart, kFirst + kChunk>(w);
  }
}

// Output columns per row segment: the buffers of one segment stay in the
// first-level cache.
template <typename Ops>
constexpr int kSegmentColumns = 8 * Ops::kLanes;

// Buffers of one row segment: level k holds, for each rank of a run of 2^k
// columns, the value at each starting column of the segment.
template <typename Ops, int kSide>
struct NetworkBuffers {
  static constexpr const NetworkShape& kNet = kNetworkShape<kSide>;
  static constexpr int kWidth = kSegmentColumns<Ops> + kSide - 1;  // window columns of a segment
  using Pixel = typename Ops::Pixel;
  Pixel level0[kSide][kWidth];
  Pixel level1[kNet.levels >= 1 ? 2 * kSide : 1][kWidth];
  Pixel level2[kNet.levels >= 2 ? 4 * kSide : 1][kWidth];

  template <int kLevel>
  Pixel* Rank(int rank) {
    if constexpr (kLevel == 0)
      return level0[rank];
    else if constexpr (kLevel == 1)
      return level1[rank];
    else
      return level2[rank];
  }
};

// Positions 0, lanes, 2 lanes, ... and finally count - lanes, so that a
// range of count >= lanes positions is covered without going past it.
template <typename Ops, typename Body>
[[gnu::always_inline]] inline void ForEachVector(int count, Body&& body) {
  for (int i = 0;; i += Ops::kLanes) {
    if (i > count - Ops::kLanes) i = count - Ops::kLanes;
    body(i);
    if (i == count - Ops::kLanes) break;
  }
}

template <typename Ops, int kSide, int kLevel>
[[gnu::always_inline]] inline void MergeLevel(NetworkBuffers<Ops, kSide>& buffers, int windowColumns) {
  constexpr int n = kSide << (kLevel - 1);  // ranks of each run merged
  constexpr int apart = 1 << (kLevel - 1);  // columns between the two runs
  ForEachVector<Ops>(windowColumns - (2 * apart - 1), [&](int i) {
    typename Ops::Vector w[2 * n];
    Unroll<n>([&](auto k) {
      w[k] = Ops::Load(buffers.template Rank<kLevel - 1>(k) + i);
      w[n + k] = Ops::Load(buffers.template Rank<kLevel - 1>(k) + i + apart);
    });
    RunComparators<Ops, kSide, kLevel>(w);
    Unroll<2 * n>([&](auto k) {
      constexpr int wire = kNetworkShape<kSide>.mergeOrder[kLevel][k];
      Ops::Store(buffers.template Rank<kLevel>(k) + i, w[wire]);
    });
  });
}

template <typename Ops, int kSide, int kBlock>
[[gnu::always_inline]] inline void LoadBlocks(NetworkBuffers<Ops, kSide>& buffers, int i, typename Ops::Vector* w) {
  constexpr const NetworkShape& net = kNetworkShape<kSide>;
  if constexpr (kBlock < net.blockCount) {
    constexpr int level = net.blockLevel[kBlock];
    constexpr int firstWire = net.blockFirstWire[kBlock];
    constexpr int column = net.blockColumn[kBlock];
    Unroll<(kSide << level)>(
        [&](auto k) { w[firstWire + k] = Ops::Load(buffers.template Rank<level>(k) + i + column); });
    LoadBlocks<Ops, kSide, kBlock + 1>(buffers, i, w);
  }
}

// One row segment: destination pixels x0 .. x0 + width - 1 of row `out`,
// from source rows `window[0..d-1]` (each pointing at the column of x0);
// pixels before storeFrom are already written and are left alone.
template <typename Ops, int kSide>
void NetworkSegment(NetworkBuffers<Ops, kSide>& buffers, const typename Ops::Pixel* const* window,
                    typename Ops::Pixel* out, int width, int storeFrom) {
  constexpr const NetworkShape& net = kNetworkShape<kSide>;
  constexpr int r = kSide / 2;
  const int windowColumns = width + kSide - 1;
  using Vector = typename Ops::Vector;

  ForEachVector<Ops>(windowColumns, [&](int i) {
    Vector w[kSide];
    Unroll<kSide>([&](auto k) { w[k] = Ops::LoadPixels(window[k] - r + i); });
    RunComparators<Ops, kSide, kSortPart>(w);
    Unroll<kSide>([&](auto k) {
      constexpr int wire = kNetworkShape<kSide>.sortOrder[k];
      Ops::Store(buffers.level0[k] + i, w[wire]);
    });
  });
  if constexpr (net.levels >= 1) MergeLevel<Ops, kSide, 1>(buffers, windowColumns);
  if constexpr (net.levels >= 2) MergeLevel<Ops, kSide, 2>(buffers, windowColumns);

  ForEachVector<Ops>(width, [&](int i) {
    Vector w[kSide * kSide];
    LoadBlocks<Ops, kSide, 0>(buffers, i, w);
    RunComparators<Ops, kSide, kSelectPart>(w);
    constexpr int median = kNetworkShape<kSide>.medianWire;
    if (i >= storeFrom) {
      Ops::StorePixels(out + i, w[median]);
    } else {
      // The last vector of a row overlaps pixels already written.
      typename Ops::Pixel lanes[Ops::kLanes];
      Ops::StorePixels(lanes, w[median]);
      for (int k = storeFrom - i; k < Ops::kLanes; ++k) out[i + k] = lanes[k];
    }
  });
}

// The median of every destination pixel by the network of side d; needs
// columns >= Ops::kLanes.
template <typename Ops, int kSide>
void NetworkMedian(Plane<const typename Ops::Pixel> source, Plane<typename Ops::Pixel> destination, int64_t rows,
                   int64_t columns) {
  using Pixel = typename Ops::Pixel;
  constexpr int r = kSide / 2;
  constexpr int segment = kSegmentColumns<Ops>;
  NetworkBuffers<Ops, kSide> buffers;
  for (int64_t y = 0; y < rows; ++y) {
    Pixel* out = destination.Row(y);
    for (int64_t x0 = 0; x0 < columns; x0 += segment) {
      // A last segment narrower than a vector is widened to the left; its
      // first pixels are written already.
      int64_t first = x0;
      int64_t width = columns - x0 < segment ? columns - x0 : segment;
      if (width < Ops::kLanes) {
        first = columns - Ops::kLanes;
        width = Ops::kLanes;
      }
      const Pixel* window[kSide];
      for (int k = 0; k < kSide; ++k) window[k] = source.Row(y - r + k) + first;
      NetworkSegment<Ops, kSide>(buffers, window, out + first, static_cast<int>(width), static_cast<int>(x0 - first));
    }
  }
}

// ---------------------------------------------------------------------------
// Radius 1: with each column of three sorted, the median of the nine is the
// median of the largest of the three smallest, the median of the three
// middles and the smallest of the three largest.

template <typename Ops>
[[gnu::always_inline]] inline void Sort3(typename Ops::Vector& a, typename Ops::Vector& b, typename Ops::Vector& c) {
  const typename Ops::Vector lowAB = Ops::Min(a, b), highAB = Ops::Max(a, b);
  const typename Ops::Vector lowBC = Ops::Min(highAB, c);
  c = Ops::Max(highAB, c);
  a = Ops::Min(lowAB, lowBC);
  b = Ops::Max(lowAB, lowBC);
}

template <typename Ops>
[[gnu::always_inline]] inline typename Ops::Vector Median3(typename Ops::Vector a, typename Ops::Vector b,
                                                           typename Ops::Vector c) {
  return Ops::Max(Ops::Min(a, b), Ops::Min(Ops::Max(a, b), c));
}

template <typename Ops>
[[gnu::always_inline]] inline typename Ops::Vector Median3x3(const typename Ops::Pixel* above,
                                                             const typename Ops::Pixel* middle,
                                                             const typename Ops::Pixel* below) {
  using Vector = typename Ops::Vector;
  Vector low[3], mid[3], high[3];
  Unroll<3>([&](auto k) {
    low[k] = Ops::LoadPixels(above + k - 1);
    mid[k] = Ops::LoadPixels(middle + k - 1);
    high[k] = Ops::LoadPixels(below + k - 1);
    Sort3<Ops>(low[k], mid[k], high[k]);
  });
  const Vector largestLow = Ops::Max(Ops::Max(low[0], low[1]), low[2]);
  const Vector smallestHigh = Ops::Min(Ops::Min(high[0], high[1]), high[2]);
  return Median3<Ops>(largestLow, Median3<Ops>(mid[0], mid[1], mid[2]), smallestHigh);
}

// Needs columns >= Ops::kLanes.
template <typename Ops>
void Median3x3Rows(Plane<const typename Ops::Pixel> source, Plane<typename Ops::Pixel> destination, int64_t rows,
                   int64_t columns) {
  using Pixel = typename Ops::Pixel;
  for (int64_t y = 0; y < rows; ++y) {
    const Pixel* above = source.Row(y - 1);
    const Pixel* middle = source.Row(y);
    const Pixel* below = source.Row(y + 1);
    Pixel* out = destination.Row(y);
    int64_t x = 0;
    for (; x + Ops::kLanes <= columns; x += Ops::kLanes)
      Ops::StorePixels(out + x, Median3x3<Ops>(above + x, middle + x, below + x));
    if (x < columns) {
      const int64_t last = columns - Ops::kLanes;
      Pixel lanes[Ops::kLanes];
      Ops::StorePixels(lanes, Median3x3<Ops>(above + last, middle + last, below + last));
      for (int64_t k = x; k < columns; ++k) out[k] = lanes[k - last];
    }
  }
}

}  // namespace
}  // namespace brisan::median
