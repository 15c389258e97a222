// Convolve16's change loop and quotients, 16 columns at a time with AVX2.
#include <immintrin.h>

#include "convolve/convolve16_internal.h"
#include "convolve/convolve16_vector_rows.h"

namespace brisan::convolve16 {

namespace {

// The 16-bit unpacks and multiplies work within each 128-bit half, so a
// block's 32-bit sums come in Sums' layout: `low` columns 0-3 and 8-11,
// `high` 4-7 and 12-15.
struct Avx2Block {
  using Vector = __m256i;
  using Count = __m128i;
  static constexpr int32_t kBlock = 16;

  static Vector Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, Vector v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  // The address must be a multiple of 32, because the aligned store faults otherwise; Store takes
  // any address.
  static void StoreAligned(void* p, Vector v) { _mm256_store_si256(static_cast<__m256i*>(p), v); }
  static Vector Zero() { return _mm256_setzero_si256(); }
  static Vector Words(int16_t value) { return _mm256_set1_epi16(value); }
  static Vector Doublewords(int32_t value) { return _mm256_set1_epi32(value); }
  static Vector Quadwords(int64_t value) { return _mm256_set1_epi64x(value); }
  // The shifts read their count from the low 64 bits of this register and apply it to every lane;
  // a count of the lane width or more gives 0.
  static Count ShiftCount(int bits) { return _mm_cvtsi32_si128(bits); }

  static Vector Xor(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  static Vector And(Vector a, Vector b) { return _mm256_and_si256(a, b); }
  static Vector Or(Vector a, Vector b) { return _mm256_or_si256(a, b); }
  static Vector Add32(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
  static Vector Sub32(Vector a, Vector b) { return _mm256_sub_epi32(a, b); }
  static Vector Add64(Vector a, Vector b) { return _mm256_add_epi64(a, b); }
  static Vector Sub64(Vector a, Vector b) { return _mm256_sub_epi64(a, b); }
  static Vector CmpGt32(Vector a, Vector b) { return _mm256_cmpgt_epi32(a, b); }
  // Lane i becomes a[2i] * b[2i] + a[2i + 1] * b[2i + 1] with signed words, so two changes packed
  // into one doubleword meet two interleaved pixels.
  static Vector Madd16(Vector a, Vector b) { return _mm256_madd_epi16(a, b); }
  static Vector UnpackLo16(Vector a, Vector b) { return _mm256_unpacklo_epi16(a, b); }
  static Vector UnpackHi16(Vector a, Vector b) { return _mm256_unpackhi_epi16(a, b); }
  // Only the even 32-bit lanes are multiplied, each to a full 64-bit product; odd lanes must first
  // be brought down with HighToLow32.
  static Vector MulEvenU32(Vector a, Vector b) { return _mm256_mul_epu32(a, b); }
  static Vector HighToLow32(Vector v) { return _mm256_srli_epi64(v, 32); }
  static Vector ShiftRight64(Vector v, Count bits) { return _mm256_srl_epi64(v, bits); }
  static Vector ShiftRight32(Vector v, Count bits) { return _mm256_srl_epi32(v, bits); }
  // Within each 128-bit half.
  template <int kBytes>
  static Vector ShiftBytesLeft(Vector v) { return _mm256_slli_si256(v, kBytes); }
  // Works in each 128-bit half on its own, so the two halves can hold different values afterwards.
  static Vector LastOfFour(Vector v) { return _mm256_shuffle_epi32(v, 0xFF); }
  static uint32_t Lane0(Vector v) { return static_cast<uint32_t>(_mm256_cvtsi256_si32(v)); }
  static uint64_t Lane0Of64(Vector v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(v))); }

  static void ToColumnOrder(Vector low, Vector high, Vector& first, Vector& second) {
    // Selector 0x20 joins the two lower halves, columns 0-3 and 4-7; 0x31 below joins the upper
    // ones, columns 8-11 and 12-15.
    first = _mm256_permute2x128_si256(low, high, 0x20);
    second = _mm256_permute2x128_si256(low, high, 0x31);
  }
  static Vector Columns(int32_t c) { return _mm256_setr_epi32(c, c + 1, c + 2, c + 3, c + 4, c + 5, c + 6, c + 7); }
  static void Widen(Vector low, Vector high, Vector out[4]) {
    // Sign extension keeps negative sums negative. Taking the lower halves of both inputs before
    // the upper ones makes out[k] hold columns 4k to 4k + 3.
    out[0] = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(low));
    out[1] = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(high));
    out[2] = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(low, 1));
    out[3] = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(high, 1));
  }
  // Columns 8-15 after 0-7; the block's sum is column 15's.
  static Vector PrefixAcrossGroups(Vector& low, Vector& high) {
    // On entry each half must already hold its own running sums, so the last lane of high's lower
    // half is the total of columns 0-7. With 1 in every column that total is 8, and column 15 goes
    // from 8 to 16.
    const __m256i firstTotals = _mm256_shuffle_epi32(high, 0xFF);
    // Selector 0x08 clears the lower half and copies the total into the upper one, so columns 0-7
    // stay as they are.
    const __m256i firstTotal = _mm256_permute2x128_si256(firstTotals, firstTotals, 0x08);
    low = _mm256_add_epi32(low, firstTotal);
    high = _mm256_add_epi32(high, firstTotal);
    return _mm256_permutevar8x32_epi32(high, _mm256_set1_epi32(7));
  }
  // The pack puts columns 0-3, 4-7 | 8-11, 12-15: column order.
  static Vector PackLow16(Vector a, Vector b) {
    // The pack saturates, so the upper 16 bits are cleared first: 0x12345 is stored as 0x2345 and
    // not as 0xFFFF.
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    return _mm256_packus_epi32(_mm256_and_si256(a, low16), _mm256_and_si256(b, low16));
  }
  // Mask 0xAA takes lanes 1, 3, 5 and 7 from odd; whatever even holds in those lanes is dropped.
  static Vector EvenOdd(Vector even, Vector odd) { return _mm256_blend_epi32(even, odd, 0xAA); }

  // Inclusive prefix sums of four 64-bit lanes.
  static Vector PrefixSums64(Vector v) {
    // The byte shift does not cross the 128-bit halves, so a second step has to carry a + b into
    // the upper pair. For 1, 2, 3, 4 the pairs are 1, 3, 3, 7, lowPair is 0, 0, 3, 3 and the
    // result is 1, 3, 6, 10.
    const __m256i pairs = _mm256_add_epi64(v, _mm256_slli_si256(v, 8));  // a, a+b, c, c+d
    const __m256i lowPair = _mm256_blend_epi32(_mm256_permute4x64_epi64(pairs, 0x55), _mm256_setzero_si256(), 0x0F);
    return _mm256_add_epi64(pairs, lowPair);
  }
  static Vector LastLane64(Vector v) { return _mm256_permute4x64_epi64(v, 0xFF); }
  static bool HighHalvesZero(Vector v) {
    // True only when all four lanes, read as unsigned, are below 2^32, the range in which the
    // 32-bit magic is exact.
    return _mm256_testz_si256(v, _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull)));
  }
  // The low 16 bits of sixteen 64-bit quotients, in column order.
  static Vector PackQuotients64(const Vector q[4]) {
    const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
    const auto word = [&](int k) { return _mm256_and_si256(q[k], low16); };
    // Each 64-bit lane now carries two quotients, so the doublewords of q01 are columns 0, 4, 1, 5
    // | 2, 6, 3, 7.
    const __m256i q01 = _mm256_or_si256(word(0), _mm256_slli_epi64(word(1), 32));
    const __m256i q23 = _mm256_or_si256(word(2), _mm256_slli_epi64(word(3), 32));
    // Puts the words of the packed quotients in column order within each
    // half, and then the pairs of words across the halves.
    const __m256i wordOrder = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                               0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    const __m256i pairOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // The pack leaves 0, 4, 1, 5, 8, 12, 9, 13 in the lower half. The byte shuffle makes that 0,
    // 1, 4, 5, 8, 9, 12, 13, and the permute then interleaves its pairs with 2, 3, 6, 7 and so on
    // from the upper half.
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_packus_epi32(q01, q23), wordOrder), pairOrder);
  }
};

}  // namespace

void ConvolveRow32Avx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
                       uint16_t* destination, const Row32Setup& setup) {
  // Avx2Block lies in an unnamed namespace, so this template instance has internal linkage and its
  // AVX2 code cannot stand in for another file's copy.
  VectorConvolveRow32<Avx2Block>(accumulator, window, sourceStride, columns, destination, setup);
}

void AddChangesAvx2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                    const KernelDescriptor& kernel, int32_t columns) {
  VectorAddChanges<Avx2Block>(accumulator, window, sourceStride, kernel, columns);
}

// Expects the accumulator after the change pass: entries are differences between neighbouring
// pixels, not sums. Entries 10, 5, -3 with divisor 5 give sums 10, 15, 12 and pixels 2, 3, 2.
void StoreQuotientsAvx2(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                        const Divider& divider) {
  VectorStoreQuotients<Avx2Block>(accumulator, destination, columns, divider);
}

}  // namespace brisan::convolve16
