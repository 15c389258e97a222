// The histogram path's row loop for the SIMD code paths, with what it
// shares. Counts are kept as integers: up to a radius of 2047 a window holds
// fewer than 2^24 pixels, so a float count would be exactly the same integer
// and the order of the +1 and -1 steps does not matter. Larger radii take
// the plain code, whose float counts round as the definition says.
//
// Everything here has internal linkage: each SIMD file compiles its own copy
// with its own instruction set.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {
namespace {

// Values that belong to no bin are counted in one of 16 further slots,
// never read as a bin: kNoBin + 0 to 7 for the values counted in, kNoBin +
// 8 to 15 for those counted out. Spreading them over several slots keeps
// their counts from forming one long chain of dependent memory updates.
constexpr int kNoBin = kBins;
constexpr int kSpareSlots = 8;
static_assert(kCountSlots >= kNoBin + 2 * kSpareSlots);

// Bins of the entering and leaving values of the next slides, computed for
// up to eight pixels at once (eight up to a radius of 127), one 32-bit
// entry for each window row and slide: the entering value's bin (or spare
// slot) in the low 16 bits, the leaving value's in the high 16 bits. 8 KiB.
constexpr int64_t kSlideEntries = 2048;
inline uint32_t SlideEntry(int32_t entering, int32_t leaving) {
  return static_cast<uint32_t>(entering) | static_cast<uint32_t>(leaving) << 16;
}
constexpr int64_t kSlideBlock = 8;

// The rebuild decision past a row's first pixel, as in the plain code,
// including the replacement of a span built around a value that is not a
// number.
inline bool LeavesSpan(double low, double high, double c, double t) {
  return low > c - t || c + t > high || (std::isnan(low) && !std::isnan(c));
}

// The bins J to K of the sweep of centre c, clipped to 0 to 2047; false
// when either does not exist (the sweep then visits nothing).
inline bool SweepBins(double c, double low, double t, double scale, int32_t* first, int32_t* last) {
  if (!Truncate32(((c - t) - low) * scale, first) || !Truncate32(((c + t) - low) * scale, last)) return false;
  *first = std::max(*first, 0);
  *last = std::min(*last, kBins - 1);
  return true;
}

// The bin of a value, or `noBin` (kNoBin or one of its spare slots).
inline int32_t BinOrNone(float value, double low, double scale, int32_t noBin = kNoBin) {
  int32_t index;
  if (!Truncate32((static_cast<double>(value) - low) * scale, &index)) return noBin;
  return (index >= 0 && index < kBins) ? index : noBin;
}

// The bin centres of a sweep form a chain: g0 = (J * B + L) + B/2, then each
// centre is the rounded sum of the one before and 2B. Let g lie in a binade,
// |g| = M * u with the integer M from 2^52 to 2^53 - 1 and u the binade's
// spacing. When g + 2B rounds to a value of the same binade (for a negative
// g: of magnitude above the binade's low end), the step s = (g + 2B) - g is
// exact, a multiple of u, and the rounding error f = 2B - s is exact. If
// |f| < u / 2 (no tie), every further centre whose rounded sum stays inside
// the binade (for a negative g: strictly above its low end in magnitude) is
// exactly the one before plus s: the sum lies within u / 2 of a point of the
// binade's grid, and its neighbours on that grid are u away on both sides.
// So the chain from g is g + k * s exactly, and computed exactly so, for
// k = 0 to `further`; that count is 0 where none of this holds (at a
// binade's end, at a tie) and where the binade is too narrow to be worth it.
struct CentreRun {
  double step;
  int64_t further;
};

// True for a centre whose binade holds fewer than about 16 steps of 2B (and
// for zero, subnormals and infinities): there the chain is taken one sum at
// a time.
inline bool NarrowBinade(double g, double twoBins) {
  uint64_t bits, stepBits;
  std::memcpy(&bits, &g, sizeof bits);
  std::memcpy(&stepBits, &twoBins, sizeof stepBits);
  const uint64_t exponent = (bits >> 52) & 0x7FF;
  return exponent < 64 || exponent == 0x7FF || exponent < ((stepBits >> 52) & 0x7FF) + 4;
}

inline CentreRun CentreRunFrom(double g, double twoBins) {
  constexpr uint64_t kFraction = (uint64_t{1} << 52) - 1;
  constexpr uint64_t kLeading = uint64_t{1} << 52;
  constexpr int64_t kLimit = int64_t{1} << 30;
  if (NarrowBinade(g, twoBins)) return {0, 0};
  uint64_t bits, nextBits;
  std::memcpy(&bits, &g, sizeof bits);
  const uint64_t exponent = (bits >> 52) & 0x7FF;
  const double next = g + twoBins;
  std::memcpy(&nextBits, &next, sizeof nextBits);
  if ((nextBits >> 52) != (bits >> 52)) return {0, 0};  // sign or binade changes
  const bool negative = bits >> 63;
  const uint64_t mantissa = (bits & kFraction) | kLeading;
  const uint64_t nextMantissa = (nextBits & kFraction) | kLeading;
  if (negative && (nextMantissa == kLeading || mantissa == kLeading)) return {0, 0};  // at the binade's low end
  const double step = next - g;
  const uint64_t halfSpacingBits = (exponent - 53) << 52;  // u / 2 = 2^(exponent - 1076)
  double halfSpacing;
  std::memcpy(&halfSpacing, &halfSpacingBits, sizeof halfSpacing);
  if (!(std::fabs(twoBins - step) < halfSpacing)) return {0, 0};  // a tie: the rounding depends on g
  const uint64_t units = negative ? mantissa - nextMantissa : nextMantissa - mantissa;  // step / u
  if (units == 0) return {step, kLimit};
  const uint64_t room = negative ? mantissa - (kLeading + 1) : (kLeading << 1) - 1 - mantissa;
  return {step, std::min<int64_t>(kLimit, static_cast<int64_t>(room / units))};
}

inline CentreState RunFrom(double g, int64_t pair, double twoBins) {
  const CentreRun run = CentreRunFrom(g, twoBins);
  return {g, run.step, pair, pair + run.further};
}

// The centres of pairs first to first + kLanes - 1, where the last of them
// lies past the run: the chain is followed from the run's end, one sum at a
// time through narrow binades and by further runs through wide ones, up to
// the pair before `first`, then through the lanes. The run returned starts
// at the last lane. With a cache, the chain is taken up from the latest run
// that an earlier sweep of the same chain met before `first`, and the run
// that covers the pair before `first` is kept for later sweeps, unless the
// cache holds an earlier one.
template <int kLanes>
inline __attribute__((always_inline)) CentreState CentresPastRunInline(CentreState run, int64_t first,
                                                                       const SweepSetup& s, double* centres) {
  static_assert(kLanes <= 4);
  const double twoBins = s.twoBins;
  CentreCache::Entry* entry = nullptr;
  CentreCache::Group* group = nullptr;
  bool known = false;
  if (s.cache != nullptr) {
    group = &s.cache->groups[(s.first + (first / kLanes) * 17) & (kCentreGroupEntries - 1)];
    if (group->first == s.first && group->pair == first && std::memcmp(&group->low, &s.low, sizeof s.low) == 0) {
      for (int lane = 0; lane < kLanes; ++lane) centres[lane] = group->centres[lane];
      return group->next;
    }
    entry = &s.cache->entries[s.first & (kCentreCacheEntries - 1)];
    known = entry->first == s.first && std::memcmp(&entry->low, &s.low, sizeof s.low) == 0;
    if (known && entry->run.basePair > run.basePair && entry->run.basePair <= first - 1) run = entry->run;
  }
  while (run.runEnd < first - 1) {
    double g = run.base + static_cast<double>(run.runEnd - run.basePair) * run.step;
    int64_t pair = run.runEnd;
    do {
      g += twoBins;
      ++pair;
    } while (pair < first - 1 && NarrowBinade(g, twoBins));
    run = RunFrom(g, pair, twoBins);
  }
  if (entry != nullptr && run.basePair <= first - 1 && (!known || run.basePair < entry->run.basePair)) {
    entry->low = s.low;
    entry->first = s.first;
    entry->run = run;
  }
  double before = run.base + static_cast<double>(first - 1 - run.basePair) * run.step;
  for (int lane = 0; lane < kLanes; ++lane) {
    const int64_t pair = first + lane;
    centres[lane] = pair <= run.runEnd ? run.base + static_cast<double>(pair - run.basePair) * run.step
                                       : before + twoBins;
    before = centres[lane];
  }
  const CentreState next = RunFrom(centres[kLanes - 1], first + kLanes - 1, twoBins);
  if (group != nullptr) {
    group->low = s.low;
    group->first = s.first;
    group->pair = static_cast<int32_t>(first);
    for (int lane = 0; lane < kLanes; ++lane) group->centres[lane] = centres[lane];
    group->next = next;
  }
  return next;
}

// The same, as a call of its own.
template <int kLanes>
__attribute__((noinline)) CentreState CentresPastRun(CentreState run, int64_t first, const SweepSetup& s,
                                                     double* centres) {
  return CentresPastRunInline<kLanes>(run, first, s, centres);
}

// One destination row of the histogram path. Simd provides
//   CountWindowRow(counts, values, n, low, scale): ++ the bin of n values,
//   SlideBins8(row, x, r, low, scale, spare, slides): the SlideEntry of one
//     window row for each of the slides after pixels x to x + 7, values in
//     no bin counted in kNoBin + spare and out of kNoBin + kSpareSlots +
//     spare,
//   Sweep(counts, setup): V / W of one pixel.
template <class Simd>
void HistogramRowFast(const Plan& plan, int64_t y) {
  const int64_t r = plan.radius;
  if (r > kExactCountRadius) {
    HistogramRowScalar(plan, y);
    return;
  }
  const int64_t side = 2 * r + 1;
  const int64_t columns = plan.columns;
  const double t = plan.t, scale = plan.scale;
  const float* centreRow = plan.source.Row(y);
  float* out = plan.destination.Row(y);

  alignas(32) int32_t counts[kCountSlots];
  alignas(32) uint32_t slides[kSlideEntries];
  const int64_t blockLimit = std::min(kSlideBlock, kSlideEntries / side);  // at least 1

  CentreCache centreCache;
  for (CentreCache::Entry& entry : centreCache.entries) entry.first = -1;
  for (CentreCache::Group& group : centreCache.groups) group.first = -1;
  SweepSetup sweep{};
  sweep.cache = &centreCache;
  sweep.inverseT = plan.inverseT;
  sweep.binWidth = plan.binWidth;
  sweep.halfBin = plan.binWidth / 2;
  sweep.twoBins = plan.binWidth + plan.binWidth;

  double low = 0, high = 0;
  // The slides after pixels blockStart to blockEnd - 1 have their bins in
  // `slides`, blockWidth per window row.
  int64_t blockStart = 0, blockEnd = 0, blockWidth = 1;
  auto leavesSpan = [&](double c) { return LeavesSpan(low, high, c, t); };

  for (int64_t x = 0; x < columns; ++x) {
    const double c = centreRow[x];
    if (x == 0 || leavesSpan(c)) {
      low = c - t * 4;
      high = t * 4 + c;
      for (int32_t& count : counts) count = 0;
      for (int64_t wy = y - r; wy <= y + r; ++wy)
        Simd::CountWindowRow(counts, plan.source.Row(wy) + (x - r), side, low, scale);
      blockEnd = x;  // bins computed for the old span are void
    }

    double sumW = 0, sumV = 0;
    int32_t first, last;
    if (SweepBins(c, low, t, scale, &first, &last)) {
      sweep.c = c;
      sweep.low = low;
      sweep.first = first;
      sweep.last = last;
      if (sweep.first <= sweep.last) {
        out[x] = static_cast<float>(Simd::Sweep(counts, sweep));
      } else {
        out[x] = static_cast<float>(sumV / sumW);
      }
    } else {
      out[x] = static_cast<float>(sumV / sumW);
    }

    if (x + 1 == columns) break;
    // A slide into a pixel that rebuilds would be thrown away.
    if (leavesSpan(centreRow[x + 1])) continue;
    if (x >= blockEnd) {
      blockWidth = std::min(blockLimit, columns - 1 - x);
      for (int64_t i = 0; i < side; ++i) {
        const float* row = plan.source.Row(y - r + i);
        const int32_t spare = static_cast<int32_t>(i % kSpareSlots);
        if (blockWidth == kSlideBlock) {
          __builtin_prefetch(row + x + r + 1 + 48);
          Simd::SlideBins8(row, x, r, low, scale, spare, slides + i * kSlideBlock);
        } else {
          for (int64_t k = 0; k < blockWidth; ++k) {
            slides[i * blockWidth + k] = SlideEntry(BinOrNone(row[x + r + 1 + k], low, scale, kNoBin + spare),
                                                    BinOrNone(row[x - r + k], low, scale, kNoBin + kSpareSlots + spare));
          }
        }
      }
      blockStart = x;
      blockEnd = x + blockWidth;
    }
    const int64_t k = x - blockStart;
#pragma GCC unroll 4
    for (int64_t i = 0; i < side; ++i) {
      const uint32_t entry = slides[i * blockWidth + k];
      ++counts[entry & 0xFFFF];
      --counts[entry >> 16];
    }
  }
}

}  // namespace
}  // namespace brisan::range_blur_float
