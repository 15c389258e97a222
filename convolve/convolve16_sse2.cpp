// Convolve16's change loop and quotients, 8 columns at a time with SSE2.
#include <emmintrin.h>

#include "convolve/convolve16_internal.h"
#include "convolve/convolve16_vector_rows.h"

namespace brisan::convolve16 {

namespace {

// Supplies the 128-bit operations from which the shared row templates build Convolve16's SSE2
// path, and exposes that path through three plain functions. A row goes either through the change
// pass and then the quotient pass, with the 64-bit accumulator carrying the differences between
// them, or through the single 32-bit routine for kernels that qualify. The block type holds no
// state; its static functions fix how lanes map to columns. Operations that SSE2 lacks, such as
// sign-extending moves and an unsigned doubleword pack, are put together from shifts, masks and
// unpacks, and must give the same lane values.
struct Sse2Block {
  using Vector = __m128i;
  using Count = __m128i;
  static constexpr int32_t kBlock = 8;

  static Vector Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, Vector v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  // The address must be a multiple of 16, because the aligned store faults otherwise.
  static void StoreAligned(void* p, Vector v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
  static Vector Zero() { return _mm_setzero_si128(); }
  static Vector Words(int16_t value) { return _mm_set1_epi16(value); }
  static Vector Doublewords(int32_t value) { return _mm_set1_epi32(value); }
  static Vector Quadwords(int64_t value) { return _mm_set1_epi64x(value); }
  static Count ShiftCount(int bits) { return _mm_cvtsi32_si128(bits); }

  static Vector Xor(Vector a, Vector b) { return _mm_xor_si128(a, b); }
  static Vector And(Vector a, Vector b) { return _mm_and_si128(a, b); }
  static Vector Or(Vector a, Vector b) { return _mm_or_si128(a, b); }
  static Vector Add32(Vector a, Vector b) { return _mm_add_epi32(a, b); }
  static Vector Sub32(Vector a, Vector b) { return _mm_sub_epi32(a, b); }
  static Vector Add64(Vector a, Vector b) { return _mm_add_epi64(a, b); }
  static Vector Sub64(Vector a, Vector b) { return _mm_sub_epi64(a, b); }
  static Vector CmpGt32(Vector a, Vector b) { return _mm_cmpgt_epi32(a, b); }
  static Vector Madd16(Vector a, Vector b) { return _mm_madd_epi16(a, b); }
  static Vector UnpackLo16(Vector a, Vector b) { return _mm_unpacklo_epi16(a, b); }
  static Vector UnpackHi16(Vector a, Vector b) { return _mm_unpackhi_epi16(a, b); }
  // Only lanes 0 and 2 are multiplied, as unsigned values; lanes 1 and 3 need HighToLow32 first.
  static Vector MulEvenU32(Vector a, Vector b) { return _mm_mul_epu32(a, b); }
  static Vector HighToLow32(Vector v) { return _mm_srli_epi64(v, 32); }
  static Vector ShiftRight64(Vector v, Count bits) { return _mm_srl_epi64(v, bits); }
  static Vector ShiftRight32(Vector v, Count bits) { return _mm_srl_epi32(v, bits); }
  // The byte count is a template argument because the instruction takes it only as a constant.
  // Zeros enter at the low end, so lanes move toward higher columns.
  template <int kBytes>
  static Vector ShiftBytesLeft(Vector v) { return _mm_slli_si128(v, kBytes); }
  static Vector LastOfFour(Vector v) { return _mm_shuffle_epi32(v, 0xFF); }
  static uint32_t Lane0(Vector v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }
  static uint64_t Lane0Of64(Vector v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(v)); }
  static Vector HighHalves() { return _mm_set1_epi64x(static_cast<int64_t>(0xFFFFFFFF00000000ull)); }

  // Sums' layout is column order: `low` columns 0-3, `high` 4-7.
  static void ToColumnOrder(Vector low, Vector high, Vector& first, Vector& second) {
    first = low;
    second = high;
  }
  static Vector Columns(int32_t c) { return _mm_setr_epi32(c, c + 1, c + 2, c + 3); }
  // Signed 32-bit lanes 0 and 1, and 2 and 3, widened to 64 bits.
  static Vector WidenLow(Vector v) { return _mm_unpacklo_epi32(v, _mm_srai_epi32(v, 31)); }
  // The arithmetic shift by 31 yields the upper word of each result: 0 for a lane of 7, all ones
  // for a lane of -5.
  static Vector WidenHigh(Vector v) { return _mm_unpackhi_epi32(v, _mm_srai_epi32(v, 31)); }
  static void Widen(Vector low, Vector high, Vector out[4]) {
    // Two lanes fit in a vector, so out[k] holds columns 2k and 2k + 1.
    out[0] = WidenLow(low);
    out[1] = WidenHigh(low);
    out[2] = WidenLow(high);
    out[3] = WidenHigh(high);
  }
  // One group of eight: the block's sum is the last column's.
  static Vector PrefixAcrossGroups(Vector&, Vector& high) { return LastOfFour(high); }
  // The low 16 bits of each 32-bit lane, sign-extended, so that the
  // saturating pack keeps them unchanged.
  static Vector Low16Signed(Vector v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }
  // The pack saturates as signed, so plain masking would not do: 0xF000 would be clamped to
  // 0x7FFF. Sign-extended it is -4096, which packs to the word 0xF000 again.
  static Vector PackLow16(Vector a, Vector b) { return _mm_packs_epi32(Low16Signed(a), Low16Signed(b)); }
  // The upper halves of even must already be 0, because they are ORed with those of odd; the lower
  // halves of odd are masked away.
  static Vector EvenOdd(Vector even, Vector odd) { return _mm_or_si128(even, _mm_and_si128(odd, HighHalves())); }

  // Inclusive prefix sum of two 64-bit lanes, and the upper lane in both.
  static Vector PrefixSums64(Vector v) { return _mm_add_epi64(v, _mm_slli_si128(v, 8)); }
  static Vector LastLane64(Vector v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)); }
  static bool HighHalvesZero(Vector v) {
    // The comparison is on 32-bit lanes. The mask has already zeroed the low halves, so these
    // always match, and all 16 mask bits are set only when both high halves are 0.
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, HighHalves()), _mm_setzero_si128())) == 0xFFFF;
  }
  // Low 32 bits of the two 64-bit lanes of a and of b, as four 32-bit lanes.
  static Vector LowHalves(Vector a, Vector b) {
    // Each shuffle brings lanes 0 and 2 together at the bottom, and the unpack joins the two pairs
    // as a0, a1, b0, b1.
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                              _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  // The low 16 bits of eight 64-bit quotients, in column order.
  static Vector PackQuotients64(const Vector q[4]) {
    // q[k] must hold columns 2k and 2k + 1. Bits above the low 16 of a quotient are dropped, not
    // saturated.
    return _mm_packs_epi32(Low16Signed(LowHalves(q[0], q[1])), Low16Signed(LowHalves(q[2], q[3])));
  }
};

}  // namespace

void ConvolveRow32Sse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride, int32_t columns,
                       uint16_t* destination, const Row32Setup& setup) {
  VectorConvolveRow32<Sse2Block>(accumulator, window, sourceStride, columns, destination, setup);
}

// Element 0 is not a change but the first pixel's sum, so the additions start at element 1.
void AddChangesSse2(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                    const KernelDescriptor& kernel, int32_t columns) {
  VectorAddChanges<Sse2Block>(accumulator, window, sourceStride, kernel, columns);
}

// Runs after the change pass of the same row and leaves the accumulator unchanged, since the
// running sums are formed on the way to the division.
void StoreQuotientsSse2(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                        const Divider& divider) {
  VectorStoreQuotients<Sse2Block>(accumulator, destination, columns, divider);
}

}  // namespace brisan::convolve16
