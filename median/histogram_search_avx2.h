// The histogram searches of the row-block medians with AVX2: sixteen bins
// at a time, summed across two count arrays. Included by the AVX2 files
// only; internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "median/median_window.h"

namespace brisan::median {
namespace {

struct Avx2Search {
  [[gnu::always_inline]] static __m256i Load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
  }

  // Sets n counters to 0.
  template <int n, typename Counter>
  [[gnu::always_inline]] static void Clear(Counter* counts) {
    Unroll<n * sizeof(Counter) / 32>(
        [&](auto i) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts) + i, _mm256_setzero_si256()); });
  }

  // sum[i] = rows[0][i] + ... + rows[n - 1][i], i = 0..15.
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint16_t* const* rows, uint16_t* sum) {
    __m256i s = _mm256_setzero_si256();
    Unroll<n>([&](auto k) { s = _mm256_add_epi16(s, Load(rows[k])); });
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum), s);
  }
  // out[i] = how many of offset[0..n - 1] are i, i = 0..15.
  template <int n>
  [[gnu::always_inline]] static void CountOffsets(const unsigned* offset, uint16_t* out) {
    const __m256i lanes = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m256i s = _mm256_setzero_si256();
    Unroll<n>([&](auto i) {
      s = _mm256_sub_epi16(s, _mm256_cmpeq_epi16(lanes, _mm256_set1_epi16(static_cast<int16_t>(offset[i]))));
    });
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s);
  }
  // sum[i] = the low bytes of rows[0][i] + ... + rows[n - 1][i], i = 0..15.
  template <int n>
  [[gnu::always_inline]] static void SumRowLowBytes(const uint16_t* const* rows, uint16_t* sum) {
    const __m256i low = _mm256_set1_epi16(0xFF);
    __m256i s = _mm256_setzero_si256();
    Unroll<n>([&](auto k) { s = _mm256_add_epi16(s, _mm256_and_si256(Load(rows[k]), low)); });
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum), s);
  }
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint32_t* const* rows, uint32_t* sum) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    Unroll<n>([&](auto k) {
      low = _mm256_add_epi32(low, Load(rows[k]));
      high = _mm256_add_epi32(high, Load(rows[k] + 8));
    });
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + 8), high);
  }
  // The same from 8-bit rows into 16-bit sums.
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint8_t* const* rows, uint16_t* sum) {
    __m256i s = _mm256_setzero_si256();
    Unroll<n>([&](auto k) {
      s = _mm256_add_epi16(s, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k]))));
    });
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum), s);
  }
  // The same from 16-bit rows into 32-bit sums.
  template <int n>
  [[gnu::always_inline]] static void SumRows(const uint16_t* const* rows, uint32_t* sum) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    Unroll<n>([&](auto k) {
      low = _mm256_add_epi32(low, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k]))));
      high =
          _mm256_add_epi32(high, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 8))));
    });
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + 8), high);
  }

  // Inclusive prefix sums of 16 words; kSaturate: each at most 65535.
  template <bool kSaturate = false>
  [[gnu::always_inline]] static __m256i PrefixWords(__m256i v) {
    const auto add = [](__m256i a, __m256i b) { return kSaturate ? _mm256_adds_epu16(a, b) : _mm256_add_epi16(a, b); };
    v = add(v, _mm256_slli_si256(v, 2));
    v = add(v, _mm256_slli_si256(v, 4));
    v = add(v, _mm256_slli_si256(v, 8));
    __m256i low = _mm256_shufflehi_epi16(v, 0xFF);
    low = _mm256_unpackhi_epi64(low, low);            // each half: its last sum
    low = _mm256_permute2x128_si256(low, low, 0x08);  // upper half: the lower half's
    return add(v, low);
  }
  // Inclusive prefix sums of 8 doublewords.
  [[gnu::always_inline]] static __m256i PrefixDoublewords(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    __m256i low = _mm256_shuffle_epi32(v, 0xFF);
    low = _mm256_permute2x128_si256(low, low, 0x08);
    return _mm256_add_epi32(v, low);
  }

  // Bins a[i] + b[i], i = 0..15: the first bin at which the running sum
  // exceeds h, with the sum of the bins before it in `before`; 16 and the
  // sum of all sixteen when there is none.
  [[gnu::always_inline]] static int FindInSixteen(const uint16_t* a, const uint16_t* b, uint32_t h, uint32_t& before) {
    return FindInBins(_mm256_add_epi16(Load(a), Load(b)), h, before);
  }
  // The same with byte counters in b.
  [[gnu::always_inline]] static int FindInSixteen(const uint16_t* a, const uint8_t* b, uint32_t h, uint32_t& before) {
    const __m256i bytes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return FindInBins(_mm256_add_epi16(Load(a), bytes), h, before);
  }
  // The same as a limit: the rank sought, and the rank within the bin
  // found left in `rest` (which may be `limit` itself). The running sums go
  // to the stack one word after a 0, so that the sum of the bins before the
  // one found is read back at its index, with no reduction across lanes.
  [[gnu::always_inline]] static uint32_t LimitOf(uint32_t h) { return h; }
  [[gnu::always_inline]] static int FindLimited(const uint16_t* a, const uint8_t* b, uint32_t limit, uint32_t& rest) {
    const __m256i bytes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m256i prefix = PrefixWords(_mm256_add_epi16(Load(a), bytes));
    alignas(32) uint16_t sums[32];
    sums[15] = 0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), prefix);
    const __m256i below = _mm256_cmpeq_epi16(_mm256_subs_epu16(prefix, _mm256_set1_epi16(static_cast<int16_t>(limit))),
                                             _mm256_setzero_si256());
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(below));
    const int j = static_cast<int>(__builtin_ctzll(~static_cast<uint64_t>(mask))) >> 1;
    rest = limit - sums[15 + j];
    return j;
  }
  // The bin found alone.
  [[gnu::always_inline]] static int FindLimited(const uint16_t* a, const uint8_t* b, uint32_t limit) {
    const __m256i bytes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m256i prefix = PrefixWords(_mm256_add_epi16(Load(a), bytes));
    const __m256i below = _mm256_cmpeq_epi16(_mm256_subs_epu16(prefix, _mm256_set1_epi16(static_cast<int16_t>(limit))),
                                             _mm256_setzero_si256());
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(below));
    return static_cast<int>(__builtin_ctzll(~static_cast<uint64_t>(mask))) >> 1;
  }
  // Byte k of each of the sixteen words from p, as sixteen 16-bit words:
  // each 256-bit load holds four of them, two in each half; a byte shuffle
  // puts the bytes of a half into two 16-bit words of their own in that
  // half, and one permutation of doublewords brings the pairs into order.
  [[gnu::always_inline]] static __m256i OwnBytes(const uint64_t* p, int k) {
    const __m256i rowByte = _mm256_set1_epi8(static_cast<char>(k));
    __m256i words = _mm256_setzero_si256();
    Unroll<4>([&](auto i) __attribute__((always_inline)) {
      // bytes 4i and 4i + 2 of each half take bytes k and 8 + k of the half;
      // the others, with the top bit set, become 0
      constexpr char z = static_cast<char>(0x80);
      const __m256i pick = _mm256_setr_epi8(
          i == 0 ? 0 : z, z, i == 0 ? 8 : z, z, i == 1 ? 0 : z, z, i == 1 ? 8 : z, z, i == 2 ? 0 : z, z,
          i == 2 ? 8 : z, z, i == 3 ? 0 : z, z, i == 3 ? 8 : z, z, i == 0 ? 0 : z, z, i == 0 ? 8 : z, z,
          i == 1 ? 0 : z, z, i == 1 ? 8 : z, z, i == 2 ? 0 : z, z, i == 2 ? 8 : z, z, i == 3 ? 0 : z, z,
          i == 3 ? 8 : z, z);
      words = _mm256_or_si256(words, _mm256_shuffle_epi8(Load(p + 4 * i), _mm256_add_epi8(pick, rowByte)));
    });
    // doubleword j of the lower half holds words 4j, 4j + 1; of the upper
    // half, words 4j + 2, 4j + 3
    return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
  // FindLimited with b[i] = byte k of own[i].
  [[gnu::always_inline]] static int FindLimitedOwn(const uint16_t* a, const uint64_t* own, int k, uint32_t limit) {
    const __m256i prefix = PrefixWords(_mm256_add_epi16(Load(a), OwnBytes(own, k)));
    const __m256i below = _mm256_cmpeq_epi16(_mm256_subs_epu16(prefix, _mm256_set1_epi16(static_cast<int16_t>(limit))),
                                             _mm256_setzero_si256());
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(below));
    return static_cast<int>(__builtin_ctzll(~static_cast<uint64_t>(mask))) >> 1;
  }
  // Bins a[i] + b[i], i = 0..15, a in 32 bits: for a rank h below 65535 in
  // 16 bits, where the bins and their running sums saturate at 65535, which
  // is past h, so that the bins before the one found are summed exactly and
  // a saturated sum is never taken for one below h; else in 32 bits.
  [[gnu::always_inline]] static int FindInSixteen(const uint32_t* a, const uint16_t* b, uint32_t h, uint32_t& before) {
    if (__builtin_expect(h < 0xFFFF, 1)) {
      // packus interleaves the halves by 128-bit lane; the permutation puts
      // the bins back in order.
      const __m256i narrow = _mm256_permute4x64_epi64(_mm256_packus_epi32(Load(a), Load(a + 8)), 0xD8);
      const __m256i bins = _mm256_adds_epu16(narrow, Load(b));
      return FindInBins(bins, PrefixWords<true>(bins), h, before);
    }
    const __m256i words = Load(b);
    return FindInBins32(_mm256_add_epi32(Load(a), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words))),
                        _mm256_add_epi32(Load(a + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1))), h,
                        before);
  }
  [[gnu::always_inline]] static int FindInBins(__m256i bins, uint32_t h, uint32_t& before) {
    return FindInBins(bins, PrefixWords(bins), h, before);
  }
  // With the running sums of the bins given.
  [[gnu::always_inline]] static int FindInBins(__m256i bins, __m256i prefix, uint32_t h, uint32_t& before) {
    // prefix <= h, that is prefix - h saturates to 0 (sums stay below 2^16,
    // or saturate there, past h): exactly the bins before the one wanted
    const __m256i below = _mm256_cmpeq_epi16(_mm256_subs_epu16(prefix, _mm256_set1_epi16(static_cast<int16_t>(h))),
                                             _mm256_setzero_si256());
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(below));
    // The sum of those bins, without going through memory.
    const __m256i counted = _mm256_and_si256(bins, below);
    __m128i sum = _mm_add_epi16(_mm256_castsi256_si128(counted), _mm256_extracti128_si256(counted, 1));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 4));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2));
    before = static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) & 0xFFFF;
    // The bins below form a run from bin 0; the wanted one follows it.
    return static_cast<int>(__builtin_ctzll(~static_cast<uint64_t>(mask))) >> 1;
  }

  [[gnu::always_inline]] static int FindInSixteen(const uint32_t* a, const uint32_t* b, uint32_t h, uint32_t& before) {
    return FindInBins32(_mm256_add_epi32(Load(a), Load(b)), _mm256_add_epi32(Load(a + 8), Load(b + 8)), h, before);
  }
  // Bins 0..7 in lowBins, 8..15 in highBins.
  [[gnu::always_inline]] static int FindInBins32(__m256i lowBins, __m256i highBins, uint32_t h, uint32_t& before) {
    const __m256i low = PrefixDoublewords(lowBins);
    __m256i high = PrefixDoublewords(highBins);
    high = _mm256_add_epi32(high, _mm256_permutevar8x32_epi32(low, _mm256_set1_epi32(7)));
    const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(h + 1));
    // prefix >= h + 1, unsigned; a bit for each byte of the doublewords
    const __m256i lowReached = _mm256_cmpeq_epi32(_mm256_max_epu32(low, limit), low);
    const __m256i highReached = _mm256_cmpeq_epi32(_mm256_max_epu32(high, limit), high);
    const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(lowReached)) |
                          (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(highReached))) << 32);
    uint32_t sums[17];
    sums[0] = 0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 1), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 9), high);
    const int j = mask != 0 ? __builtin_ctzll(mask) >> 2 : 16;
    before = sums[j];
    return j;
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
  // 32768): sixteen clamped at a time, and stored one by one.
  static void MarkPresent(const uint16_t* values, int64_t count, uint8_t* present) {
    const __m256i top = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    int64_t x = 0;
    for (; x + 16 <= count; x += 16) {
      const __m256i v = _mm256_min_epu16(Load(values + x), top);
      const __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
      const uint64_t quads[4] = {static_cast<uint64_t>(_mm_cvtsi128_si64(low)),
                                 static_cast<uint64_t>(_mm_extract_epi64(low, 1)),
                                 static_cast<uint64_t>(_mm_cvtsi128_si64(high)),
                                 static_cast<uint64_t>(_mm_extract_epi64(high, 1))};
      Unroll<4>([&](auto q) {
        present[quads[q] & 0xFFFF] = 1;
        present[(quads[q] >> 16) & 0xFFFF] = 1;
        present[(quads[q] >> 32) & 0xFFFF] = 1;
        present[quads[q] >> 48] = 1;
      });
    }
    for (; x < count; ++x) present[values[x] > 0x8000 ? 0x8000u : values[x]] = 1;
  }
  // A bit for each of the sixteen bytes from p that is not 0.
  [[gnu::always_inline]] static uint32_t NonzeroBytes(const uint8_t* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) ^ 0xFFFFu;
  }
  // A bit for each of the 32 bytes from p that is not 0.
  [[gnu::always_inline]] static uint32_t NonzeroBytes32(const uint8_t* p) {
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Load(p), _mm256_setzero_si256())));
  }
  // Eight words of the same value, and their sum.
  [[gnu::always_inline]] static __m128i Words(uint16_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  [[gnu::always_inline]] static __m128i AddWords(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
  // out[i] = base[i] + offsets[i], i = 0..7.
  [[gnu::always_inline]] static void OffsetsFrom(const uint8_t* offsets, __m128i base, uint16_t* out) {
    const __m128i words = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(offsets)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi16(words, base));
  }

  [[gnu::always_inline]] static int Popcount(uint64_t bits) { return __builtin_popcountll(bits); }

  // sum[i] = rows[0][i] + ... + rows[count - 1][i], i < n (16 or 32), in
  // bytes (the sums stay below 256).
  template <int count, int n>
  [[gnu::always_inline]] static void SumByteRows(const uint8_t* const* rows, uint8_t* sum) {
    if constexpr (n == 16) {
      __m128i s = _mm_setzero_si128();
      Unroll<count>([&](auto i) { s = _mm_add_epi8(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i]))); });
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), s);
    } else {
      __m256i s = _mm256_setzero_si256();
      Unroll<count>([&](auto i) { s = _mm256_add_epi8(s, Load(rows[i])); });
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum), s);
    }
  }

  // ranks[x] = (chunks[v >> 4] >> 16) + the number of bits set below bit
  // v & 15 in chunks[v >> 4], for v = values[x] (above 32768 taken as
  // 32768), x = 0 .. count - 1: sixteen values at a time, with gathers.
  static void RankRow(const uint32_t* chunks, const uint16_t* values, int64_t count, uint16_t* ranks) {
    const __m256i top = _mm256_set1_epi32(0x8000);
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const __m256i bitsOf = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                            2, 2, 3, 2, 3, 3, 4);
    auto eight = [&](__m128i words) {
      const __m256i v = _mm256_min_epu32(_mm256_cvtepu16_epi32(words), top);
      const __m256i chunk = _mm256_i32gather_epi32(reinterpret_cast<const int*>(chunks), _mm256_srli_epi32(v, 4), 4);
      const __m256i below = _mm256_sub_epi32(_mm256_sllv_epi32(one, _mm256_and_si256(v, fifteen)), one);
      const __m256i bits = _mm256_and_si256(chunk, below);  // below 2^15
      const __m256i counts =
          _mm256_add_epi8(_mm256_shuffle_epi8(bitsOf, _mm256_and_si256(bits, nibble)),
                          _mm256_shuffle_epi8(bitsOf, _mm256_and_si256(_mm256_srli_epi32(bits, 4), nibble)));
      const __m256i count = _mm256_and_si256(_mm256_add_epi32(counts, _mm256_srli_epi32(counts, 8)), lowByte);
      return _mm256_add_epi32(_mm256_srli_epi32(chunk, 16), count);
    };
    int64_t x = 0;
    for (; x + 16 <= count; x += 16) {
      const __m256i words = Load(values + x);
      const __m256i low = eight(_mm256_castsi256_si128(words));
      const __m256i high = eight(_mm256_extracti128_si256(words, 1));
      // ranks are below 2^16: packing keeps them; the lanes come back in order
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ranks + x), packed);
    }
    for (; x < count; ++x) {
      const unsigned v = values[x] > 0x8000 ? 0x8000u : values[x];
      const uint32_t chunk = chunks[v >> 4];
      ranks[x] = static_cast<uint16_t>((chunk >> 16) + static_cast<uint32_t>(
                                                           __builtin_popcount(chunk & ((1u << (v & 15)) - 1))));
    }
  }

  // Eight sums of sixteen words each, one word per sum, in chunk order.
  [[gnu::always_inline]] static __m128i EightSums(const uint16_t* bins) {
    __m256i v[8];
    Unroll<8>([&](auto i) { v[i] = Load(bins + 16 * i); });
    const __m256i a = _mm256_hadd_epi16(_mm256_hadd_epi16(v[0], v[1]), _mm256_hadd_epi16(v[2], v[3]));
    const __m256i b = _mm256_hadd_epi16(_mm256_hadd_epi16(v[4], v[5]), _mm256_hadd_epi16(v[6], v[7]));
    const __m256i halves = _mm256_hadd_epi16(a, b);  // each half: its part of the eight sums
    return _mm_add_epi16(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  }
  [[gnu::always_inline]] static __m256i EightSums(const uint32_t* bins) {
    __m256i v[8];
    Unroll<8>([&](auto i) { v[i] = _mm256_add_epi32(Load(bins + 16 * i), Load(bins + 16 * i + 8)); });
    const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
    const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
    // a: sums 0-3 per half, b: sums 4-7 per half
    const __m256i halves =
        _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
    return halves;
  }

  // out[t] = bins[16 t] + ... + bins[16 t + 15], t = 0..15.
  [[gnu::always_inline]] static void ChunkSums16(const uint16_t* bins, uint16_t* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), EightSums(bins));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), EightSums(bins + 128));
  }
  [[gnu::always_inline]] static void ChunkSums16(const uint32_t* bins, uint32_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), EightSums(bins));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), EightSums(bins + 128));
  }
  // out[t] as above for t = 0..7, and out[8..15] = 0.
  [[gnu::always_inline]] static void ChunkSums8(const uint16_t* bins, uint16_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_zextsi128_si256(EightSums(bins)));
  }
  [[gnu::always_inline]] static void ChunkSums8(const uint32_t* bins, uint32_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), EightSums(bins));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_setzero_si256());
  }

  // Values of one group, sixteen at a time: a bit for each of the values
  // from p (above 32768 taken as 32768) with v >> kShift equal to `group`,
  // two bits per value as from a byte mask, and the values, clamped, in
  // `value`.
  static constexpr int kGroupLanes = 16;
  template <int kShift>
  [[gnu::always_inline]] static uint32_t GroupHits(const uint16_t* p, int group, uint16_t* value) {
    const __m256i v = _mm256_min_epu16(Load(p), _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m256i hit = _mm256_cmpeq_epi16(_mm256_srli_epi16(v, kShift), _mm256_set1_epi16(static_cast<int16_t>(group)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(value), v);
    return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
  }

  // The values from `first` to first + 15 among many, when there are kFew
  // of them (2 to 4), sixteen at a time without a branch: the least of
  // v - first and of first + 15 - v (as 16-bit words, v above
  // 32768 taken as 32768), which are at most 15 exactly for those values,
  // and (kFew >= 3) the sum of v - first over them, and (kFew == 4) of its
  // squares.
  struct Few {
    __m256i low = _mm256_set1_epi16(-1), high = _mm256_set1_epi16(-1);
    __m256i sum = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
  };
  // Sixteen values from p; the first `seen` lanes count for the bounds only.
  template <int kFew>
  [[gnu::always_inline]] static void AddFew(const uint16_t* p, unsigned first, Few& f, int seen = 0) {
    const __m256i v = _mm256_min_epu16(Load(p), _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m256i offset = _mm256_sub_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(first)));
    f.low = _mm256_min_epu16(f.low, offset);
    f.high = _mm256_min_epu16(f.high, _mm256_sub_epi16(_mm256_set1_epi16(static_cast<int16_t>(first + 15)), v));
    if constexpr (kFew >= 3) {
      __m256i among = _mm256_cmpeq_epi16(_mm256_min_epu16(offset, _mm256_set1_epi16(15)), offset);
      if (seen != 0)
        among = _mm256_and_si256(among, _mm256_cmpgt_epi16(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                              12, 13, 14, 15),
                                                           _mm256_set1_epi16(static_cast<int16_t>(seen - 1))));
      const __m256i counted = _mm256_and_si256(offset, among);
      f.sum = _mm256_add_epi16(f.sum, counted);
      if constexpr (kFew == 4) f.squares = _mm256_add_epi16(f.squares, _mm256_mullo_epi16(counted, counted));
    }
  }
  // The least of sixteen words, and their sum, of what Few keeps.
  [[gnu::always_inline]] static unsigned LeastWord(__m256i words) {
    const __m128i least =
        _mm_minpos_epu16(_mm_min_epu16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    return static_cast<unsigned>(_mm_cvtsi128_si32(least)) & 0xFFFF;
  }
  [[gnu::always_inline]] static unsigned SumOfWords(__m256i words) {
    const __m256i pairs = _mm256_madd_epi16(words, _mm256_set1_epi16(1));
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(sum));
  }
};

}  // namespace
}  // namespace brisan::median
