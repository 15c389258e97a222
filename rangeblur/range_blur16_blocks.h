// The histogram path evaluated for up to eight neighbouring destination
// samples at once, for the SSE2 and AVX2 files (each includes this header and
// gets its own copy: everything here has internal linkage). The header is
// the same for both: what AVX2 does its own way (compaction of the list)
// comes in through BlockHistogram's Ops from the AVX2 file.
//
// The bookkeeping is the scalar path's, step for step: the same counts, the
// same list of values in the same order, the same dropCount and the same
// compactions. What changes is when samples are evaluated. A block takes the
// samples x to x + m - 1 of a row: the window slides through them first,
// and then all m are evaluated together over the one list, each lane with
// its own centre, its own counts and its own sums in list order.
//
// Why one list serves every lane of a block exactly:
// - Between compactions the list only grows at its end, and a value that is
//   not listed has a count of zero. The list at the last sample of a block
//   therefore holds every earlier sample's list as a prefix, and the entries
//   added later have a count of zero for those samples: skipping zero counts,
//   every lane adds exactly its own terms in its own order.
// - A compaction only drops entries whose count is zero at that moment, so it
//   changes no sum of the sample that follows it. It matters only for a value
//   that comes back later: the scalar path appends it at the end. Inside a
//   block such a dropped entry stays in the list as a "ghost" holding the
//   counts of the samples before the compaction, while the value's live entry
//   holds the counts from the compaction on; each lane finds its count in
//   exactly one of the two places, at the position the scalar path has.
//
// Per-lane counts, full precision. Values that enter or leave while a block
// slides get a slot: eight counts, one per lane, taken from the value's count
// when it is first touched and then changed, for the lanes after the current
// step only, by every later entry or exit. Values without a slot have the
// same count in every lane. Slots and ghosts are released when the block is
// evaluated.
//
// Per-lane counts, values masked to multiples of 16 (2049 of them): every
// value has its own eight lanes, holding each earlier lane's count minus the
// current count (zero for lanes not reached yet). An entry or exit at a step
// changes them for the lanes up to that step, so the lanes after it follow
// the current count without being touched.
//
// Ghosts of a closed block become dead codes, which count 0 in every lane,
// and go at the next compaction. A compaction reads a stretch of the list
// before it moves anything, and with full precision it finds the entries to
// drop from a bit per value kept beside the counts.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {
namespace {

constexpr int kLanes = 8;

// counts[value]: the count in the low bits, the listed flag, and the value's
// slot while a block is open.
constexpr uint32_t kCountMask = (1u << 19) - 1;
constexpr uint32_t kListed = 1u << 19;  // SlideLoadedMasked relies on bit 19
constexpr uint32_t kSlotShift = 20;
constexpr uint32_t kSlotMask = ~0u << kSlotShift;
// Counts reach (2r + 1)^2, which must fit the count bits.
constexpr int32_t kBlockMaxRadius = 361;

// Slot 0 holds zeros for values without a slot; at most 4095 slots fit.
constexpr int kSlots = 2176;
// With masked values, lanes[v] belongs to value v, and the slots after the
// values hold ghosts.
constexpr int kMaskedValues = 2049;
static_assert(kSlots > kMaskedValues + 64);
// List codes: a value's index (at most 0x8000), kGhostCode | slot for a ghost
// entry, or kDeadCode for a ghost whose block is closed: it counts 0 in
// every lane and goes at the next compaction.
constexpr uint32_t kGhostCode = 0x8000;
constexpr uint32_t kCodeSlotMask = 0x0FFF;
constexpr uint16_t kDeadCode = 0xF000;
// With masked values every weight used is that of a multiple of 16: they are
// copied into a table of their own (16 KiB instead of 256 KiB), which keeps
// the evaluation's look-ups in the first-level cache.
constexpr int kMaskedWeights = 2 * (kMaskedValues - 1) + 1;  // differences -2048 to 2048, in 16s
constexpr int kMaskedWeightRoom = kMaskedWeights + 7;
// Room for LoadColumns: 16 indices per window row.
constexpr int kColumnRoom = 2 * (kLevels - kMaskedValues - 15 - kMaskedWeightRoom) - 16;
// The first code from which on whole words of zeroBits stand for ghost codes.
constexpr uint32_t kCodeBitsFrom = kGhostCode + 32;

typedef uint32_t LaneCounts __attribute__((vector_size(32)));

// Subnormal weights make every multiplication they enter many times slower
// here, and a falling table has them wherever its tail runs out. Scaled by
// 2^24, every nonzero weight, product and partial sum of an evaluation is
// normal and exactly 2^24 times its unscaled value: all of them are
// multiples of 2^-149 (counts and the rounded products n * v are integers),
// so those that would be subnormal are exact in both, and the others round
// alike. The scale then cancels in sum / total. It must not make anything
// overflow: a sum's terms add up to at most (2r + 1)^2 * 32768, about 2^34,
// times the largest weight (r <= kBlockMaxRadius), hence the limit on the
// weights, which keeps every scaled sum below 2^127.
constexpr float kWeightScale = 0x1p24f;
constexpr uint32_t kLargestScalableExponent = 127 + 67;  // |w| < 2^68

// Whether the `count` entries entry[0], entry[stride], ... may be scaled:
// every finite one below 2^68 in magnitude (infinities and NaNs stay what
// they are when scaled).
inline bool ScalableWeights(const float* entry, int count, int stride) {
  uint32_t widest = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, entry + static_cast<ptrdiff_t>(i) * stride, 4);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    if (exponent != 0xFF && exponent > widest) widest = exponent;
  }
  return widest <= kLargestScalableExponent;
}

// About 285 KiB on the stack: the counts, the list (room for every value and
// a ghost per slot), the slots, the value each slot belongs to, the ghosts'
// places and the zero-count bits.
struct BlockScratch {
  alignas(32) LaneCounts lanes[kSlots];
  union {
    uint32_t counts[kLevels];
    // With masked values only the first 2049 counts are used; the rest
    // holds the indices of the columns that enter and leave during a block.
    struct {
      uint32_t counts[kMaskedValues + 15];
      alignas(16) uint16_t columns[kColumnRoom];
      alignas(32) float weights[kMaskedWeightRoom];
    } masked;
  };
  uint16_t list[kLevels + kSlots];
  uint16_t slotValue[kSlots];
  uint16_t ghostSlots[kSlots];   // the open block's ghosts
  uint16_t ghostAt[kSlots];      // list position of each ghost, by slot
  // Full precision: a bit per list code, set while the value is listed with
  // a count of 0, and always set for ghost and dead codes, so that
  // compaction finds the entries it must look at without reading counts.
  uint32_t zeroBits[65536 / 32];
};

static_assert(sizeof(BlockScratch::masked) <= sizeof(BlockScratch::counts));

// The state of one row's histogram.
struct RowState {
  uint32_t length;    // entries in the list, ghosts included
  int32_t dropCount;
  uint32_t nextSlot;  // first free slot of the open block
  uint32_t ghosts;    // ghosts made by the open block
};

// Every lane set to `value` (vectors are passed by reference: the SSE2 file
// has no 32-byte registers).
inline void Fill(LaneCounts& lanes, uint32_t value) { lanes = LaneCounts{} + value; }

// Copies n entries to a lower address; the runs are short.
inline void MoveDown(uint16_t* to, const uint16_t* from, uint32_t n) {
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    uint64_t four;
    std::memcpy(&four, from + k, sizeof four);
    std::memcpy(to + k, &four, sizeof four);
  }
  for (; k < n; ++k) to[k] = from[k];
}

// Entries that compaction must look at among the `count` (at most 64)
// from list[base]: zero-count values and ghost codes, as a bit per entry.
[[gnu::always_inline]] inline uint64_t FoundScalar(const BlockScratch& s, bool masked, const uint16_t* list, uint32_t base,
                                                  uint32_t count) {
  alignas(16) uint8_t look[64];  // 0xFF for an entry to look at
  if (masked) {
    for (uint32_t k = 0; k < count; ++k) {
      const uint16_t code = list[base + k];
      const bool coded = code > kGhostCode;
      look[k] = static_cast<uint8_t>(0u - (coded | ((s.counts[coded ? 0 : code] & kCountMask) == 0)));
    }
  } else {
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t code = list[base + k];
      look[k] = static_cast<uint8_t>(0u - ((s.zeroBits[code >> 5] >> (code & 31)) & 1));
    }
  }
  uint64_t found = 0;
  for (int q = 0; q < 4; ++q)
    found |= static_cast<uint64_t>(static_cast<uint16_t>(
                 _mm_movemask_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(look + 16 * q)))))
             << (16 * q);
  return count < 64 ? found & ((uint64_t{1} << count) - 1) : found;
}

// What the bookkeeping leaves to the instruction set, in plain code (the
// SSE2 path's); BlockHistogram takes it as Ops.
struct PlainListOps {
  // Compaction of histogram h's list: `special(code, at)`
  // decides each zero-count value and ghost code (true keeps it, at its new
  // position `at`, and it may rewrite the code).
  // The kept runs between the entries looked at are moved down as they are.
  template <typename Histogram, typename Special>
  static void CompactList(Histogram& h, Special special) {
    const uint32_t length = h.state_.length;
    uint16_t* list = h.s_.list;
    uint32_t kept = 0, from = 0;
    for (uint32_t base = 0; base < length; base += 64) {
      const uint32_t count = length - base < 64 ? length - base : 64;
      uint64_t found = FoundScalar(h.s_, h.masked_, list, base, count);
      for (; found != 0; found &= found - 1) {
        const uint32_t at = base + static_cast<uint32_t>(__builtin_ctzll(found));
        if (kept != from) MoveDown(list + kept, list + from, at - from);
        kept += at - from;
        uint16_t code = list[at];
        if (special(code, kept)) list[kept++] = code;
        from = at + 1;
      }
    }
    if (kept != from) MoveDown(list + kept, list + from, length - from);
    kept += length - from;
    h.state_.length = kept;
    h.state_.dropCount = 0;
  }

  // Whether any lane holds a count.
  static bool AnyCount(const LaneCounts& lanes) {
    uint32_t any = 0;
    for (int k = 0; k < kLanes; ++k) any |= lanes[k];
    return any != 0;
  }
};

// One row's histogram at a time, with Ops (PlainListOps or the AVX2 file's)
// for the compaction of the list and the any-lane test.
template <typename Ops>
class BlockHistogram {
  friend Ops;  // its compaction works on the list in place

 public:
  BlockHistogram(const Job& job, BlockScratch& scratch)
      : job_(job),
        s_(scratch),
        radius_(job.radius),
        side_(2 * job.radius + 1),
        shift_(job.valueMask == 0xFFFFu ? 0 : 4),
        masked_(shift_ != 0),
        firstGhost_(masked_ ? kMaskedValues : 1) {
    // Later rows clear only what the previous row used.
    std::memset(s_.counts, 0, sizeof s_.counts);
    std::memset(s_.zeroBits, 0, kCodeBitsFrom / 8);
    std::memset(s_.zeroBits + kCodeBitsFrom / 32, 0xFF, sizeof s_.zeroBits - kCodeBitsFrom / 8);
    s_.zeroBits[kGhostCode / 32] = ~1u;  // code 0x8000 is the value 32768; the codes above it are ghosts
    if (masked_) {
      for (int v = 0; v < kMaskedValues; ++v) Fill(s_.lanes[v], 0);
      const float* entry = job.weights - (kMaskedValues - 1) * 16;
      const float scale = ScalableWeights(entry, kMaskedWeights, 16) ? kWeightScale : 1.0f;
      for (int i = 0; i < kMaskedWeights; ++i) s_.masked.weights[i] = entry[i * 16] * scale;
      weights_ = s_.masked.weights + (kMaskedValues - 1);
    } else {
      Fill(s_.lanes[0], 0);
      s_.slotValue[0] = 0;
    }
  }

  // Index of a sample in counts: its masked value, shifted down when the
  // mask clears the low four bits.
  uint32_t Index(uint16_t sample) const { return ClampedSample(sample) >> shift_; }
  uint32_t Shift() const { return static_cast<uint32_t>(shift_); }
  const BlockScratch& scratch() const { return s_; }
  // With masked values the evaluation clears each entry's lanes once it has
  // read them (Close relies on it).
  LaneCounts* LanesToClear() const { return s_.lanes; }
  // The weight of difference d is Weights()[d >> Shift()].
  const float* Weights() const { return weights_; }
  uint32_t length() const { return state_.length; }

  void StartRow(int32_t y) {
    y_ = y;
    state_ = RowState{0, 0, firstGhost_, 0};
    nextSlideLoaded_ = false;
    uint32_t length = 0;
    for (int32_t dy = -radius_; dy <= radius_; ++dy) {
      const uint16_t* row = job_.source.Row(y + dy);
      for (int32_t dx = -radius_; dx <= radius_; ++dx) {
        const uint32_t v = Index(row[dx]);
        const uint32_t c = s_.counts[v];
        s_.list[length] = static_cast<uint16_t>(v);
        length += (c & kListed) == 0;
        s_.counts[v] = (c | kListed) + 1;
      }
    }
    state_.length = length;
  }


  void EndRow() {
    for (uint32_t i = 0; i < state_.length; ++i) {
      const uint16_t code = s_.list[i];
      if (code <= kGhostCode) s_.counts[code] = 0;
    }
    if (!masked_) {
      std::memset(s_.zeroBits, 0, kCodeBitsFrom / 8);
      s_.zeroBits[kGhostCode / 32] = ~1u;
    }
  }

  // Slides the window from sample x - 1 to sample x, outside any block.
  void Slide(int32_t x) {
    if (nextSlideLoaded_) {
      // The slide after a full block of masked values, from the columns
      // it prepared: entering index 7, leaving index 15.
      nextSlideLoaded_ = false;
      const uint32_t before = state_.length + static_cast<uint32_t>(state_.dropCount);
      if (busy_ * 16 <= static_cast<uint32_t>(side_)) {
        SlideLoadedOutside<true>();
      } else {
        SlideLoadedOutside<false>();
      }
      busy_ = state_.length + static_cast<uint32_t>(state_.dropCount) - before;
      if (state_.dropCount > side_) Compact();
      return;
    }
    SlideRows(x);
  }

 private:
  // Slide's window rows, read from the source. Out of line, as the rest of
  // Slide is worth inlining and this loop is not.
  __attribute__((noinline)) void SlideRows(int32_t x) {
    uint32_t length = state_.length;
    int32_t dropCount = state_.dropCount;
    ForSlideRows(x, dropCount, [&](uint32_t e, uint32_t l, uint32_t ce, uint32_t cl) {
      if (masked_) {
        CountMasked(e, l, ce, length);
        return;
      }
      if (e == l) return;
      s_.list[length] = static_cast<uint16_t>(e);
      length += (ce & kListed) == 0;
      s_.counts[e] = (ce | kListed) + 1;
      s_.counts[l] = cl - 1;
      TrackZeros(s_.zeroBits, e, ce, l, cl);
    });
    state_.length = length;
    state_.dropCount = dropCount;
    if (state_.dropCount > side_) Compact();
  }

 public:
  // Opens a block at sample x and slides through up to kLanes samples.
  // Returns how many samples the block holds; they are evaluated on the
  // list as it stands, then Close() releases the block.
  int Open(int32_t x, int32_t columns) {
    const int most = columns - x < kLanes ? static_cast<int>(columns - x) : kLanes;
    state_.nextSlot = firstGhost_;
    state_.ghosts = 0;
    compactionDue_ = false;
    // A block of eight masked samples reads its entering and leaving columns
    // once, eight at a time.
    const bool full = masked_ && most == kLanes && side_ * 16 <= kColumnRoom;
    // When a slide follows the block, its entering column x + 8 + r lies
    // inside the margin and is read with the others.
    const bool ahead = full && x + kLanes < columns;
    enteringShift_ = ahead ? 1 : 0;
    if (full) LoadColumns(x);
    nextSlideLoaded_ = false;
    int m = 1;
    while (m < most) {
      if (masked_) {
        SlideTrackedMasked(x + m, m - 1, full);
      } else {
        if (kSlots - static_cast<int>(state_.nextSlot) < 2 * side_) break;
        SlideTracked(x + m, m - 1);
      }
      ++m;
      if (state_.dropCount > side_) {
        // Ghosts need at most one slot per slot in use, or, with masked
        // values, one per sample that left during the block.
        const int free = kSlots - static_cast<int>(state_.nextSlot);
        const int needed = masked_ ? (m - 1) * side_ : static_cast<int>(state_.nextSlot);
        if (free >= needed) {
          CompactTracked(m - 2);
        } else {
          // The sample just reached is still evaluated on the list before
          // the compaction, which drops only entries it does not count.
          compactionDue_ = true;
          break;
        }
      }
    }
    nextSlideLoaded_ = ahead && m == kLanes;
    return m;
  }

  void Close() {
    if (masked_) {
      // Back to zero for the next block: every value whose lanes changed is
      // listed, and the evaluation clears the lanes of every listed value as
      // it reads them, or has a ghost.
      for (uint32_t g = 0; g < state_.ghosts; ++g) Fill(s_.lanes[s_.slotValue[s_.ghostSlots[g]]], 0);
    }
    for (uint32_t slot = 1; slot < state_.nextSlot && !masked_; ++slot)
      s_.counts[s_.slotValue[slot]] &= ~kSlotMask;
    // Ghosts count nothing once their block is evaluated; the next
    // compaction removes them.
    for (uint32_t g = 0; g < state_.ghosts; ++g) s_.list[s_.ghostAt[s_.ghostSlots[g]]] = kDeadCode;
    if (compactionDue_) Compact();
  }

 private:
  // Calls row(e, l, ce, cl) for each window row of the slide from sample
  // x - 1 to sample x, top to bottom: the entering and leaving indices and
  // their count words before the row's step. A leaving value whose count was
  // 1 adds to dropCount.
  template <typename Row>
  [[gnu::always_inline]] void ForSlideRows(int32_t x, int32_t& dropCount, Row row) {
    for (int32_t dy = -radius_; dy <= radius_; ++dy) {
      const uint16_t* p = job_.source.Row(y_ + dy);
      const uint32_t e = Index(p[x + radius_]);
      const uint32_t l = Index(p[x - 1 - radius_]);
      const uint32_t ce = s_.counts[e];
      const uint32_t cl = s_.counts[l];
      dropCount += (cl & kCountMask) == 1;
      row(e, l, ce, cl);
    }
  }

  // One window row of a slide with masked values: entering index e (whose
  // count word was ce) counted in and listed at `length` if it was not,
  // leaving index l counted out. Without a branch: the same value leaving
  // and entering (common in smooth areas) is listed already and gets its
  // count back.
  [[gnu::always_inline]] void CountMasked(uint32_t e, uint32_t l, uint32_t ce, uint32_t& length) {
    s_.list[length] = static_cast<uint16_t>(e);
    length += (ce & kListed) == 0;
    s_.counts[e] = (ce | kListed) + 1;
    --s_.counts[l];
  }

  // Indices of source columns x + r + enteringShift_ to x + r + 7 +
  // enteringShift_ (entering) and x - r to x - r + 7 (leaving) for every row
  // of the window, eight to a row each.
  void LoadColumns(int32_t x) {
    const __m128i top = _mm_set1_epi16(static_cast<short>(kTopValue));
    uint16_t* to = s_.masked.columns;
    for (int32_t dy = -radius_; dy <= radius_; ++dy, to += 16) {
      const uint16_t* row = job_.source.Row(y_ + dy);
      for (int h = 0; h < 2; ++h) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + (h == 0 ? radius_ + enteringShift_ : -radius_)));
        // min(sample, 32768) >> 4 with SSE2: subtracting the excess over 32768.
        const __m128i clamped = _mm_sub_epi16(raw, _mm_subs_epu16(raw, top));
        _mm_store_si128(reinterpret_cast<__m128i*>(to + 8 * h), _mm_srli_epi16(clamped, 4));
      }
    }
  }

  // The slide from sample x - 1 to sample x inside a block, where x - 1 is
  // lane `step`, with a value's own lanes: a count change leaves the lanes up
  // to `step` where they were, so their difference to the current count
  // moves the other way. `loaded`: from the columns LoadColumns prepared.
  void SlideTrackedMasked(int32_t x, int step, bool loaded) {
    if (loaded) {
      SlideLoadedMasked(step);
      return;
    }
    uint32_t length = state_.length;
    int32_t dropCount = state_.dropCount;
    LaneCounts upTo;
    for (int k = 0; k < kLanes; ++k) upTo[k] = k <= step ? 1u : 0u;
    ForSlideRows(x, dropCount, [&](uint32_t e, uint32_t l, uint32_t ce, uint32_t) {
      // A value that leaves and enters on the same step ends with its count
      // and its lanes as they were.
      CountMasked(e, l, ce, length);
      s_.lanes[e] -= upTo;
      s_.lanes[l] += upTo;
    });
    state_.length = length;
    state_.dropCount = dropCount;
  }

  // SlideTrackedMasked from the columns LoadColumns prepared. Where values
  // seldom enter the list or leave with a count of 1, those two tests are
  // branches that the processor predicts, else they are arithmetic; which
  // one the previous such slide suggests (only the speed depends on it).
  void SlideLoadedMasked(int step) {
    const uint32_t before = state_.length + static_cast<uint32_t>(state_.dropCount);
    if (busy_ * 16 <= static_cast<uint32_t>(side_)) {
      SlideLoadedMasked<true>(step);
    } else {
      SlideLoadedMasked<false>(step);
    }
    busy_ = state_.length + static_cast<uint32_t>(state_.dropCount) - before;
  }

  // One window row of a masked slide: the leaving value l counted out (a
  // count of exactly 1 before the step adds to dropCount), then the entering
  // value e counted in and appended if it was not listed. e is read after l
  // is written: e may be l, whose count then ends where it was. kSeldom
  // takes appends and drops as predicted branches, for quiet slides.
  template <bool kSeldom>
  [[gnu::always_inline]] static inline void SlideMaskedSample(uint32_t e, uint32_t l, uint32_t* counts, uint16_t* list,
                                                               uint32_t& length, int32_t& dropCount) {
    const uint32_t cl = counts[l];
    if constexpr (kSeldom) {
      if (__builtin_expect(cl == (kListed | 1u), 0)) ++dropCount;
    } else {
      dropCount += cl == (kListed | 1u);
    }
    counts[l] = cl - 1;
    const uint32_t ce = counts[e];
    if constexpr (kSeldom) {
      if (__builtin_expect((ce & kListed) == 0, 0)) list[length++] = static_cast<uint16_t>(e);
    } else {
      list[length] = static_cast<uint16_t>(e);
      length += (ce >> 19) ^ 1u;
    }
    counts[e] = (ce | kListed) + 1;
  }

  // With masked values a count word is the count and the listed flag alone,
  // and a leaving value is in the window, so listed: its count is 1 exactly
  // when the word is kListed + 1.
  // Out of line, so that the loop gets the registers to itself.
  template <bool kSeldom>
  __attribute__((noinline)) void SlideLoadedMasked(int step) {
    uint32_t length = state_.length;
    int32_t dropCount = state_.dropCount;
    LaneCounts upTo;
    for (int k = 0; k < kLanes; ++k) upTo[k] = k <= step ? 1u : 0u;
    // Entering column x + r at index 1 - enteringShift_ + step, leaving
    // column x - 1 - r at index 8 + step.
    const uint16_t* entering = s_.masked.columns + 1 - enteringShift_ + step;
    const uint16_t* leaving = s_.masked.columns + 8 + step;
    uint32_t* const counts = s_.counts;
    uint16_t* const list = s_.list;
    LaneCounts* const lanes = s_.lanes;
    const int32_t side = side_;
    for (int32_t i = 0; i < side; ++i, entering += 16, leaving += 16) {
      const uint32_t e = *entering;
      const uint32_t l = *leaving;
      SlideMaskedSample<kSeldom>(e, l, counts, list, length, dropCount);
      lanes[l] += upTo;
      lanes[e] -= upTo;
    }
    state_.length = length;
    state_.dropCount = dropCount;
  }


  // The slide after a full block, outside any block: as SlideLoadedMasked,
  // without lanes.
  template <bool kSeldom>
  __attribute__((noinline)) void SlideLoadedOutside() {
    uint32_t length = state_.length;
    int32_t dropCount = state_.dropCount;
    const uint16_t* columns = s_.masked.columns;
    uint32_t* const counts = s_.counts;
    uint16_t* const list = s_.list;
    const int32_t side = side_;
    for (int32_t i = 0; i < side; ++i, columns += 16) {
      const uint32_t e = columns[7];
      const uint32_t l = columns[15];
      SlideMaskedSample<kSeldom>(e, l, counts, list, length, dropCount);
    }
    state_.length = length;
    state_.dropCount = dropCount;
  }

  // The slide from sample x - 1 to sample x inside a block, where x - 1 is
  // lane `step`: every count change also goes to the lanes after `step`.
  // Full precision only (values are their own indices). Everything the loop
  // needs is held in locals: the stores into the scratch could otherwise
  // alias the members, which would be read again for every window row.
  void SlideTracked(int32_t x, int step) {
    uint32_t length = state_.length;
    int32_t dropCount = state_.dropCount;
    // Lanes after lane `step` get +1 (or -1) for an entry (or exit).
    LaneCounts after;
    for (int k = 0; k < kLanes; ++k) after[k] = k > step ? 1u : 0u;
    uint32_t next = state_.nextSlot;
    uint32_t* const counts = s_.counts;
    uint16_t* const list = s_.list;
    LaneCounts* const lanes = s_.lanes;
    uint16_t* const slotValue = s_.slotValue;
    uint32_t* const zeroBits = s_.zeroBits;
    const ptrdiff_t stride = job_.source.stride;
    const int32_t side = side_;
    const uint16_t* row = job_.source.Row(y_ - radius_) + x;
    const int32_t enter = radius_, leave = -1 - radius_;
    for (int32_t i = 0; i < side; ++i, row += stride) {
      const uint32_t e = ClampedSample(row[enter]);
      const uint32_t l = ClampedSample(row[leave]);
      const uint32_t ce = counts[e];
      const uint32_t cl = counts[l];
      dropCount += (cl & kCountMask) == 1;
      // The same value leaving and entering changes nothing else: it is
      // listed (it was in the window) and its count stays.
      if (e == l) continue;
      list[length] = static_cast<uint16_t>(e);
      length += (ce & kListed) == 0;
      // A value touched for the first time in the block takes the next free
      // slot, with its count so far in every lane (written in any case, and
      // kept only for a fresh slot).
      auto slotOf = [&](uint32_t value, uint32_t word) {
        Fill(lanes[next], word & kCountMask);
        slotValue[next] = static_cast<uint16_t>(value);
        const uint32_t slot = word >> kSlotShift;
        const uint32_t fresh = slot == 0;
        const uint32_t taken = fresh ? next : slot;
        next += fresh;
        return taken;
      };
      const uint32_t entering = slotOf(e, ce);
      const uint32_t leaving = slotOf(l, cl);
      counts[e] = (ce | kListed | (entering << kSlotShift)) + 1;
      counts[l] = (cl | (leaving << kSlotShift)) - 1;
      TrackZeros(zeroBits, e, ce, l, cl);
      lanes[entering] += after;
      lanes[leaving] -= after;
    }
    state_.nextSlot = next;
    state_.length = length;
    state_.dropCount = dropCount;
  }


  // The entering value e had count ce, the leaving value l count cl (e != l).
  static void TrackZeros(uint32_t* zeroBits, uint32_t e, uint32_t ce, uint32_t l, uint32_t cl) {
    zeroBits[e >> 5] &= ~(static_cast<uint32_t>((ce & kCountMask) == 0) << (e & 31));
    zeroBits[l >> 5] |= static_cast<uint32_t>((cl & kCountMask) == 1) << (l & 31);
  }

  template <typename Special>
  void CompactList(Special special) {
    Ops::CompactList(*this, special);
  }

  void Compact() {
    CompactList([&](uint16_t& code, uint32_t) {
      if (code <= kGhostCode) s_.counts[code] &= ~kListed;  // else a closed block's ghost
      return false;
    });
  }

  // The compaction after the slide that follows lane `step`, inside a block.
  void CompactTracked(int step) {
    LaneCounts upTo, after;
    for (int k = 0; k < kLanes; ++k) {
      upTo[k] = k <= step ? ~0u : 0u;
      after[k] = ~upTo[k];
    }
    CompactList([&](uint16_t& code, uint32_t at) {
      if (code > kGhostCode) {
        // Ghosts of this block stay in their order; those of closed blocks
        // (slot 0) go.
        const uint32_t ghostSlot = code & kCodeSlotMask;
        s_.ghostAt[ghostSlot] = static_cast<uint16_t>(at);
        return ghostSlot != 0;
      }
      const uint32_t c = s_.counts[code];
      s_.counts[code] = c & ~kListed;
      // With its own lanes a value's earlier counts are its lanes as they
      // stand, its current count being 0.
      const uint32_t slot = masked_ ? code : c >> kSlotShift;
      if (slot == 0 && !masked_) return false;  // zero in every lane so far
      const LaneCounts before = s_.lanes[slot] & upTo;
      if (!Ops::AnyCount(before)) return false;
      // The earlier lanes keep their counts at this position.
      const uint32_t newGhost = state_.nextSlot++;
      s_.lanes[newGhost] = before;
      s_.slotValue[newGhost] = code;
      s_.lanes[slot] &= after;
      s_.ghostSlots[state_.ghosts++] = static_cast<uint16_t>(newGhost);
      s_.ghostAt[newGhost] = static_cast<uint16_t>(at);
      code = static_cast<uint16_t>(kGhostCode | newGhost);
      return true;
    });
  }

  const Job& job_;
  BlockScratch& s_;
  const int32_t radius_;
  const int32_t side_;
  const int shift_;
  const bool masked_;
  const uint32_t firstGhost_;
  const float* weights_ = job_.weights;
  int32_t y_ = 0;
  RowState state_{};
  bool compactionDue_ = false;
  uint32_t busy_ = 0;  // list entries and drops the last loaded slide made
  int enteringShift_ = 0;         // see LoadColumns
  bool nextSlideLoaded_ = false;  // the next Slide() reads the prepared columns
};

// What an evaluation needs of one list entry: the value's index, the slot
// of its per-lane counts, and the count every lane shares on top of them.
struct ListEntry {
  uint32_t index;
  uint32_t slot;
  uint32_t shared;
};

// Decodes list code `code`; false for a closed block's ghost, which counts 0
// in every lane and adds nothing. (With masked values slot 0 is value 0's,
// so it must not be read for one.) With masked values (kMasked) the lanes
// hold differences to the current count; otherwise a value with a slot has
// its counts in the lanes alone.
template <bool kMasked>
[[gnu::always_inline]] inline bool DecodeListEntry(const BlockScratch& s, uint32_t code, ListEntry& entry) {
  if (__builtin_expect(code == kDeadCode, 0)) return false;
  if (__builtin_expect(code > kGhostCode, 0)) {
    entry.slot = code & kCodeSlotMask;
    entry.index = s.slotValue[entry.slot];
    entry.shared = 0;
  } else if constexpr (kMasked) {
    entry.index = code;
    entry.slot = code;
    entry.shared = s.counts[code] & kCountMask;
  } else {
    entry.index = code;
    const uint32_t c = s.counts[code];
    entry.slot = c >> kSlotShift;
    entry.shared = entry.slot != 0 ? 0 : c & kCountMask;
  }
  return true;
}

// Runs the histogram path with evaluate(histogram, centres, m, out), which
// evaluates the open block's m samples from their masked centre values.
template <typename Ops, typename Evaluate>
inline void HistogramInBlocks(const Job& job, BlockScratch& scratch, Evaluate evaluate) {
  BlockHistogram<Ops> histogram(job, scratch);
  for (int32_t y = 0; y < job.rows; ++y) {
    if (job.columns <= 0) continue;
    histogram.StartRow(y);
    const uint16_t* centreRow = job.source.Row(y);
    uint16_t* out = job.destination.Row(y);
    int32_t x = 0;
    for (;;) {
      const int m = histogram.Open(x, job.columns);
      uint32_t centres[kLanes];
      for (int k = 0; k < kLanes; ++k)
        centres[k] = k < m ? histogram.Index(centreRow[x + k]) << histogram.Shift() : 0;
      evaluate(histogram, centres, m, out + x);
      histogram.Close();
      x += m;
      if (x >= job.columns) break;
      histogram.Slide(x);
    }
    histogram.EndRow();
  }
}

// HistogramInBlocks with the evaluation variant the call needs, chosen once:
// masked values or not (kMasked), and products n * v beyond 31 bits or not.
// `evaluate(masked, wideProducts, histogram, centres, m, out)` gets the two
// choices as std::bool_constant.
template <typename Ops, typename Evaluate>
inline void HistogramInBlocksByVariant(const Job& job, BlockScratch& scratch, Evaluate evaluate) {
  // Products n * v fit 31 bits while counts stay below 65536.
  const bool wide = (2 * job.radius + 1) * (2 * job.radius + 1) > 65535;
  auto run = [&](auto masked, auto wideProducts) {
    HistogramInBlocks<Ops>(job, scratch,
                           [&](const BlockHistogram<Ops>& h, const uint32_t* centres, int m, uint16_t* out) {
                             evaluate(masked, wideProducts, h, centres, m, out);
                           });
  };
  if (job.valueMask != 0xFFFFu) {
    if (wide) {
      run(std::true_type{}, std::true_type{});
    } else {
      run(std::true_type{}, std::false_type{});
    }
  } else if (wide) {
    run(std::false_type{}, std::true_type{});
  } else {
    run(std::false_type{}, std::false_type{});
  }
}

}  // namespace
}  // namespace brisan::range_blur16
