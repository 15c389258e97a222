// The plane view every routine addresses its planes through (white box):
// row bytes become an element stride by an arithmetic shift, which rounds
// odd and negative byte counts down, and Row steps by that stride.
#include "host/plane.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct StrideCase {
  int32_t rowBytes;
  ptrdiff_t bytes8, samples16, floats;  // the stride for 1-, 2- and 4-byte pixels
};

TEST(Plane, RowBytesBecomeElementsByAnArithmeticShift) {
  const StrideCase cases[] = {
      {0, 0, 0, 0},
      {8, 8, 4, 2},
      {7, 7, 3, 1},
      {-8, -8, -4, -2},
      {-7, -7, -4, -2},  // a division would give -3 and -1
      {-1, -1, -1, -1},
      {INT32_MAX, INT32_MAX, INT32_MAX >> 1, INT32_MAX >> 2},
      {INT32_MIN, INT32_MIN, INT32_MIN / 2, INT32_MIN / 4},
  };
  uint8_t byte = 0;
  uint16_t sample = 0;
  float value = 0;
  for (const StrideCase& c : cases) {
    SCOPED_TRACE(c.rowBytes);
    const brisan::Plane<uint8_t> bytes = brisan::PlaneOf(&byte, c.rowBytes);
    const brisan::Plane<const uint16_t> samples = brisan::PlaneOf(static_cast<const uint16_t*>(&sample), c.rowBytes);
    const brisan::Plane<float> floats = brisan::PlaneOf(&value, c.rowBytes);
    EXPECT_EQ(bytes.stride, c.bytes8);
    EXPECT_EQ(samples.stride, c.samples16);
    EXPECT_EQ(floats.stride, c.floats);
    EXPECT_EQ(bytes.origin, &byte);
    EXPECT_EQ(samples.origin, &sample);
    EXPECT_EQ(floats.origin, &value);
  }
}

TEST(Plane, RowsLieWholeStridesApartInEitherDirection) {
  float pixels[5 * 6] = {};
  // Row 0 in the middle of the buffer, the stride of 6 floats given as 26
  // bytes, upward and downward.
  const brisan::Plane<float> down = brisan::PlaneOf(pixels + 12, 26);
  const brisan::Plane<float> up = brisan::PlaneOf(pixels + 12, -24);
  for (int64_t y = -2; y <= 2; ++y) {
    EXPECT_EQ(down.Row(y), pixels + 12 + 6 * y) << y;
    EXPECT_EQ(up.Row(y), pixels + 12 - 6 * y) << y;
  }
}

}  // namespace
