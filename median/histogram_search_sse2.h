// The histogram searches of the row-block medians with SSE2: sixteen bins
// at a time, summed across two count arrays. Included by the SSE2 files
// only; internal linkage.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "median/median_window.h"

namespace brisan::median {
namespace {

struct Sse2Search {
  [[gnu::always_inline]] static __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

  // Sets n counters to 0.
  template <int n, typename Counter>
  [[gnu::always_inline]] static void Clear(Counter* counts) {
    Unroll<n * sizeof(Counter) / 16>(
        [&](auto i) { _mm_storeu_si128(reinterpret_cast<__m128i*>(counts) + i, _mm_setzero_si128()); });
  }

  // sum[i] = rows[0][i] + ... + rows[n - 1][i], i = 0..15.
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint16_t* const* rows, uint16_t* sum) {
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    Unroll<n>([&](auto k) {
      low = _mm_add_epi16(low, Load(rows[k]));
      high = _mm_add_epi16(high, Load(rows[k] + 8));
    });
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 8), high);
  }
  // out[i] = how many of offset[0..n - 1] are i, i = 0..15.
  template <int n>
  [[gnu::always_inline]] static void CountOffsets(const unsigned* offset, uint16_t* out) {
    const __m128i low = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), high = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    Unroll<n>([&](auto i) {
      const __m128i v = _mm_set1_epi16(static_cast<int16_t>(offset[i]));
      a = _mm_sub_epi16(a, _mm_cmpeq_epi16(low, v));
      b = _mm_sub_epi16(b, _mm_cmpeq_epi16(high, v));
    });
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), b);
  }
  // sum[i] = the low bytes of rows[0][i] + ... + rows[n - 1][i], i = 0..15.
  template <int n>
  [[gnu::always_inline]] static void SumRowLowBytes(const uint16_t* const* rows, uint16_t* sum) {
    const __m128i bytes = _mm_set1_epi16(0xFF);
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    Unroll<n>([&](auto k) {
      low = _mm_add_epi16(low, _mm_and_si128(Load(rows[k]), bytes));
      high = _mm_add_epi16(high, _mm_and_si128(Load(rows[k] + 8), bytes));
    });
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 8), high);
  }
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint32_t* const* rows, uint32_t* sum) {
    __m128i part[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    Unroll<n>([&](auto k) { Unroll<4>([&](auto q) { part[q] = _mm_add_epi32(part[q], Load(rows[k] + 4 * q)); }); });
    for (int q = 0; q < 4; ++q) _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 4 * q), part[q]);
  }
  // The same from 8-bit rows into 16-bit sums.
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint8_t* const* rows, uint16_t* sum) {
    __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    Unroll<n>([&](auto k) {
      const __m128i bytes = Load(rows[k]);
      low = _mm_add_epi16(low, _mm_unpacklo_epi8(bytes, zero));
      high = _mm_add_epi16(high, _mm_unpackhi_epi8(bytes, zero));
    });
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 8), high);
  }
  // The same from 16-bit rows into 32-bit sums.
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint16_t* const* rows, uint32_t* sum) {
    __m128i part[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    const __m128i zero = _mm_setzero_si128();
    Unroll<n>([&](auto k) {
      const __m128i low = Load(rows[k]), high = Load(rows[k] + 8);
      part[0] = _mm_add_epi32(part[0], _mm_unpacklo_epi16(low, zero));
      part[1] = _mm_add_epi32(part[1], _mm_unpackhi_epi16(low, zero));
      part[2] = _mm_add_epi32(part[2], _mm_unpacklo_epi16(high, zero));
      part[3] = _mm_add_epi32(part[3], _mm_unpackhi_epi16(high, zero));
    });
    for (int q = 0; q < 4; ++q) _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 4 * q), part[q]);
  }

  // Inclusive prefix sums of 8 words (kSaturate: each at most 65535), then
  // of 4 doublewords.
  template <bool kSaturate = false>
  [[gnu::always_inline]] static __m128i PrefixWords(__m128i v) {
    v = SumOfWordPairs<kSaturate>(v, _mm_slli_si128(v, 2));
    v = SumOfWordPairs<kSaturate>(v, _mm_slli_si128(v, 4));
    return SumOfWordPairs<kSaturate>(v, _mm_slli_si128(v, 8));
  }
  // a + b by 16-bit words; kSaturate: at most 65535.
  template <bool kSaturate>
  [[gnu::always_inline]] static __m128i SumOfWordPairs(__m128i a, __m128i b) {
    return kSaturate ? _mm_adds_epu16(a, b) : _mm_add_epi16(a, b);
  }
  [[gnu::always_inline]] static __m128i LastWord(__m128i v) {
    const __m128i high = _mm_shufflehi_epi16(v, 0xFF);
    return _mm_unpackhi_epi64(high, high);
  }
  [[gnu::always_inline]] static __m128i PrefixDoublewords(__m128i v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
  }
  [[gnu::always_inline]] static __m128i LastDoubleword(__m128i v) { return _mm_shuffle_epi32(v, 0xFF); }

  // Bins a[i] + b[i], i = 0..15: the first bin at which the running sum
  // exceeds h, with the sum of the bins before it in `before`; 16 and the
  // sum of all sixteen when there is none.
  [[gnu::always_inline]] static int FindInSixteen(const uint16_t* a, const uint16_t* b, uint32_t h, uint32_t& before) {
    return FindInBins(_mm_add_epi16(Load(a), Load(b)), _mm_add_epi16(Load(a + 8), Load(b + 8)), h, before);
  }
  // The same with byte counters in b.
  [[gnu::always_inline]] static int FindInSixteen(const uint16_t* a, const uint8_t* b, uint32_t h, uint32_t& before) {
    const __m128i bytes = Load(b), zero = _mm_setzero_si128();
    return FindInBins(_mm_add_epi16(Load(a), _mm_unpacklo_epi8(bytes, zero)),
                      _mm_add_epi16(Load(a + 8), _mm_unpackhi_epi8(bytes, zero)), h, before);
  }
  // Bins 0..7 in lowBins, 8..15 in highBins.
  // The same with the rank sought as a limit, and the rank within the bin
  // found left in `rest` (which may be `limit` itself).
  [[gnu::always_inline]] static uint32_t LimitOf(uint32_t h) { return h; }
  [[gnu::always_inline]] static int FindLimited(const uint16_t* a, const uint8_t* b, uint32_t limit, uint32_t& rest) {
    uint32_t before;
    const int j = FindInSixteen(a, b, limit, before);
    rest = limit - before;
    return j;
  }
  [[gnu::always_inline]] static int FindLimited(const uint16_t* a, const uint8_t* b, uint32_t limit) {
    uint32_t before;
    return FindInSixteen(a, b, limit, before);
  }
  // FindLimited with b[i] = byte k of own[i]: the words shifted right by
  // k bytes, their low bytes kept, and packed down to bytes in three steps
  // (each value lies alone in its 64 bits, so the saturating packs keep it).
  [[gnu::always_inline]] static int FindLimitedOwn(const uint16_t* a, const uint64_t* own, int k, uint32_t limit) {
    const __m128i shift = _mm_cvtsi32_si128(8 * k);
    const __m128i lowByte = _mm_set1_epi64x(0xFF);
    __m128i q[8];
    Unroll<8>([&](auto i) __attribute__((always_inline)) {
      q[i] = _mm_and_si128(_mm_srl_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(own + 2 * i)), shift),
                           lowByte);
    });
    const __m128i low = _mm_packs_epi32(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    const __m128i high = _mm_packs_epi32(_mm_packs_epi32(q[4], q[5]), _mm_packs_epi32(q[6], q[7]));
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_packus_epi16(low, high));
    return FindLimited(a, bytes, limit);
  }
  // Eight 32-bit bins (below 2^31) as 16-bit words, saturated at 65535: moved
  // down by 32768 for the signed saturating pack, and back up.
  [[gnu::always_inline]] static __m128i NarrowWords(const uint32_t* a) {
    const __m128i middle = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(Load(a), middle), _mm_sub_epi32(Load(a + 4), middle));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
  }
  // Bins a[i] + b[i], i = 0..15, a in 32 bits: for a rank h below 65535 in
  // 16 bits, where the bins and their running sums saturate at 65535, which
  // is past h, so that the bins before the one found are summed exactly and
  // a saturated sum is never taken for one below h; else in 32 bits.
  [[gnu::always_inline]] static int FindInSixteen(const uint32_t* a, const uint16_t* b, uint32_t h, uint32_t& before) {
    if (__builtin_expect(h < 0xFFFF, 1))
      return FindInBins<true>(_mm_adds_epu16(NarrowWords(a), Load(b)),
                              _mm_adds_epu16(NarrowWords(a + 8), Load(b + 8)), h, before);
    alignas(16) uint32_t wide[16];
    const __m128i zero = _mm_setzero_si128();
    for (int q = 0; q < 2; ++q) {
      const __m128i words = Load(b + 8 * q);
      _mm_store_si128(reinterpret_cast<__m128i*>(wide + 8 * q), _mm_unpacklo_epi16(words, zero));
      _mm_store_si128(reinterpret_cast<__m128i*>(wide + 8 * q + 4), _mm_unpackhi_epi16(words, zero));
    }
    return FindInSixteen(a, static_cast<const uint32_t*>(wide), h, before);
  }
  template <bool kSaturate = false>
  [[gnu::always_inline]] static int FindInBins(__m128i lowBins, __m128i highBins, uint32_t h, uint32_t& before) {
    const __m128i low = PrefixWords<kSaturate>(lowBins);
    const __m128i high = SumOfWordPairs<kSaturate>(PrefixWords<kSaturate>(highBins), LastWord(low));
    // prefix > h, that is h + 1 - prefix saturates to 0 (sums stay below
    // 2^16, or saturate there, past h)
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(h + 1));
    const __m128i zero = _mm_setzero_si128();
    const uint64_t mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(limit, low), zero))) |
        (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(limit, high), zero))) << 16) |
        (uint64_t{1} << 32);
    uint16_t sums[17];
    sums[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 9), high);
    const int j = __builtin_ctzll(mask) >> 1;
    before = sums[j];
    return j;
  }

  [[gnu::always_inline]] static int FindInSixteen(const uint32_t* a, const uint32_t* b, uint32_t h, uint32_t& before) {
    uint32_t sums[17];
    sums[0] = 0;
    __m128i carry = _mm_setzero_si128();
    // prefix >= h + 1 as unsigned numbers: compare with the top bits flipped
    const __m128i flip = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
    const __m128i limit = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(h)), flip);
    uint64_t mask = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i prefix = _mm_add_epi32(PrefixDoublewords(_mm_add_epi32(Load(a + 4 * q), Load(b + 4 * q))), carry);
      carry = LastDoubleword(prefix);
      const __m128i reached = _mm_cmpgt_epi32(_mm_xor_si128(prefix, flip), limit);
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(reached))) << (16 * q);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1 + 4 * q), prefix);
    }
    const int j = mask != 0 ? __builtin_ctzll(mask) >> 2 : 16;
    before = sums[j];
    return j;
  }

  // sum[i] = rows[0][i] + ... + rows[count - 1][i], i < n (16 or 32), in
  // bytes (the sums stay below 256).
  template <int count, int n>
  [[gnu::always_inline]] static void SumByteRows(const uint8_t* const* rows, uint8_t* sum) {
    Unroll<n / 16>([&](auto half) {
      __m128i s = _mm_setzero_si128();
      Unroll<count>([&](auto i) { s = _mm_add_epi8(s, Load(rows[i] + 16 * half)); });
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 16 * half), s);
    });
  }

  // out[i] = sum[i] + plus[i] - minus[i], i = 0..15, in bytes (the result
  // stays below 256).
  [[gnu::always_inline]] static void StepBytes(const uint8_t* sum, const uint8_t* plus, const uint8_t* minus,
                                               uint8_t* out) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plus));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(minus));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sub_epi8(_mm_add_epi8(a, p), m));
  }
  // present[v] = 1 for each of the `count` values v (above 32768 taken as
  // 32768).
  static void MarkPresent(const uint16_t* values, int64_t count, uint8_t* present) {
    for (int64_t x = 0; x < count; ++x) present[values[x] > 0x8000 ? 0x8000u : values[x]] = 1;
  }
  // A bit for each of the sixteen bytes from p that is not 0.
  [[gnu::always_inline]] static uint32_t NonzeroBytes(const uint8_t* p) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(p), _mm_setzero_si128()))) ^ 0xFFFFu;
  }
  // A bit for each of the 32 bytes from p that is not 0.
  [[gnu::always_inline]] static uint32_t NonzeroBytes32(const uint8_t* p) {
    return NonzeroBytes(p) | (NonzeroBytes(p + 16) << 16);
  }
  // Eight words of the same value, and their sum.
  [[gnu::always_inline]] static __m128i Words(uint16_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  [[gnu::always_inline]] static __m128i AddWords(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
  // out[i] = base[i] + offsets[i], i = 0..7.
  [[gnu::always_inline]] static void OffsetsFrom(const uint8_t* offsets, __m128i base, uint16_t* out) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(offsets));
    const __m128i words = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi16(words, base));
  }

  // Set bits, without the popcnt instruction (not part of SSE2).
  [[gnu::always_inline]] static int Popcount(uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555u;
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((bits * 0x0101010101010101u) >> 56);
  }

  // ranks[x] = (chunks[v >> 4] >> 16) + the number of bits set below bit
  // v & 15 in chunks[v >> 4], for v = values[x] (above 32768 taken as
  // 32768), x = 0 .. count - 1.
  static void RankRow(const uint32_t* chunks, const uint16_t* values, int64_t count, uint16_t* ranks) {
    for (int64_t x = 0; x < count; ++x) {
      const unsigned v = values[x] > 0x8000 ? 0x8000u : values[x];
      const uint32_t chunk = chunks[v >> 4];
      ranks[x] = static_cast<uint16_t>((chunk >> 16) + static_cast<uint32_t>(Popcount(chunk & ((1u << (v & 15)) - 1))));
    }
  }

  // The sum of sixteen counters.
  [[gnu::always_inline]] static uint32_t Sum(const uint16_t* bins) {
    __m128i s = _mm_add_epi16(Load(bins), Load(bins + 8));
    s = _mm_add_epi16(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi16(s, _mm_srli_si128(s, 4));
    s = _mm_add_epi16(s, _mm_srli_si128(s, 2));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) & 0xFFFF;
  }
  [[gnu::always_inline]] static uint32_t Sum(const uint32_t* bins) {
    __m128i s =
        _mm_add_epi32(_mm_add_epi32(Load(bins), Load(bins + 4)), _mm_add_epi32(Load(bins + 8), Load(bins + 12)));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  }

  // out[t] = bins[16 t] + ... + bins[16 t + 15], t = 0..15.
  template <typename Counter>
  [[gnu::always_inline]] static void ChunkSums16(const Counter* bins, Counter* out) {
    Unroll<16>([&](auto t) { out[t] = static_cast<Counter>(Sum(bins + 16 * t)); });
  }
  // out[t] as above for t = 0..7, and out[8..15] = 0.
  template <typename Counter>
  [[gnu::always_inline]] static void ChunkSums8(const Counter* bins, Counter* out) {
    Unroll<8>([&](auto t) { out[t] = static_cast<Counter>(Sum(bins + 16 * t)); });
    Unroll<8>([&](auto t) { out[8 + t] = 0; });
  }

  // Values of one group, eight at a time: a bit for each of the values
  // from p (above 32768 taken as 32768) with v >> kShift equal to `group`,
  // two bits per value as from a byte mask, and the values, clamped, in
  // `value`.
  static constexpr int kGroupLanes = 8;
  template <int kShift>
  [[gnu::always_inline]] static uint32_t GroupHits(const uint16_t* p, int group, uint16_t* value) {
    __m128i v = Load(p);
    v = _mm_sub_epi16(v, _mm_subs_epu16(v, _mm_set1_epi16(static_cast<int16_t>(0x8000))));  // min(v, 32768)
    const __m128i hit = _mm_cmpeq_epi16(_mm_srli_epi16(v, kShift), _mm_set1_epi16(static_cast<int16_t>(group)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(value), v);
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  }

  // The values from `first` to first + 15 among many, when there are kFew
  // of them (2 to 4), eight at a time without a branch: the least of
  // v - first and of first + 15 - v (as 16-bit words, v above
  // 32768 taken as 32768), which are at most 15 exactly for those values,
  // and (kFew >= 3) the sum of v - first over them, and (kFew == 4) of its
  // squares. SSE2 compares words with sign only, so the bounds are kept
  // with their top bit flipped.
  struct Few {
    __m128i low = _mm_set1_epi16(0x7FFF), high = _mm_set1_epi16(0x7FFF);
    __m128i sum = _mm_setzero_si128(), squares = _mm_setzero_si128();
  };
  // Eight values from p; the first `seen` lanes count for the bounds only.
  template <int kFew>
  [[gnu::always_inline]] static void AddFew(const uint16_t* p, unsigned first, Few& f, int seen = 0) {
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    __m128i v = Load(p);
    v = _mm_sub_epi16(v, _mm_subs_epu16(v, flip));  // min(v, 32768)
    const __m128i offset = _mm_sub_epi16(v, _mm_set1_epi16(static_cast<int16_t>(first)));
    const __m128i flipped = _mm_xor_si128(offset, flip);
    f.low = _mm_min_epi16(f.low, flipped);
    const __m128i high = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(first + 15)), v);
    f.high = _mm_min_epi16(f.high, _mm_xor_si128(high, flip));
    if constexpr (kFew >= 3) {
      // offset <= 15, unsigned
      __m128i among = _mm_cmplt_epi16(flipped, _mm_set1_epi16(static_cast<int16_t>(0x8000 + 16)));
      if (seen != 0)
        among = _mm_and_si128(among, _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                                                     _mm_set1_epi16(static_cast<int16_t>(seen - 1))));
      const __m128i counted = _mm_and_si128(offset, among);
      f.sum = _mm_add_epi16(f.sum, counted);
      if constexpr (kFew == 4) f.squares = _mm_add_epi16(f.squares, _mm_mullo_epi16(counted, counted));
    }
  }
  // The least of eight words kept flipped, and the sum of eight words, of
  // what Few keeps.
  [[gnu::always_inline]] static unsigned LeastWord(__m128i flipped) {
    flipped = _mm_min_epi16(flipped, _mm_shuffle_epi32(flipped, 0x4E));
    flipped = _mm_min_epi16(flipped, _mm_shuffle_epi32(flipped, 0xB1));
    flipped = _mm_min_epi16(flipped, _mm_shufflelo_epi16(flipped, 0xB1));
    return (static_cast<unsigned>(_mm_cvtsi128_si32(flipped)) & 0xFFFF) ^ 0x8000;
  }
  [[gnu::always_inline]] static unsigned SumOfWords(__m128i words) {
    __m128i sum = _mm_madd_epi16(words, _mm_set1_epi16(1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(sum));
  }
};

}  // namespace
}  // namespace brisan::median
