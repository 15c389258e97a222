// RangeBlur16 on arbitrary shapes, strides, radii (negative ones included,
// both paths), weight tables and samples (above 32768 included), against
// the plain reference, every plane an exact heap block.
#include <cmath>

#include "tests/fuzz/fuzz_input.h"
#include "tests/reference/range_blur16_reference.h"

using brisan_fuzz::FuzzPlane;
using brisan_fuzz::Input;
using brisan_fuzz::Require;

namespace {

// A few weight tables of different shapes, entry 0 at index 32768.
const std::vector<float>& Table(int which) {
  // Built on the first call and kept for the whole run, so pointers into a table stay valid. The
  // 65537 entries hold the differences -32768 to 32768, both ends included.
  static const std::vector<std::vector<float>> tables = [] {
    std::vector<std::vector<float>> made(4, std::vector<float>(65537));
    for (int d = -32768; d <= 32768; ++d) {
      // The asymmetric table exposes a difference taken with the wrong sign. In the one with
      // zeros, d / 97 truncates to 0 for -96 to 96, so a pixel's own weight is zero too; with all
      // zeros the weights sum to nothing.
      float* entry[4] = {&made[0][d + 32768], &made[1][d + 32768], &made[2][d + 32768], &made[3][d + 32768]};
      *entry[0] = std::exp(-std::abs(d) / 2000.0f);                        // falling
      *entry[1] = d <= 0 ? 1.0f : 0.25f;                                   // asymmetric
      *entry[2] = (d / 97) % 3 == 0 ? 0.0f : 1.0f / (1.0f + std::abs(d));  // with zeros
      *entry[3] = 0.0f;                                                    // all zeros
    }
    return made;
  }();
  return tables[which];
}

}  // namespace

// Both sides get the same source, table and flags, and write to equal destination copies that are
// compared as whole blocks, padding included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  brisan_fuzz::UsePathFrom(input);
  const bool histogram = input.Flag();
  // Radii of 20 to 25 go with the histogram flag, -2 to 19 without it. The planes for the larger
  // radii have fewer rows.
  const int radius = histogram ? 20 + input.Below(6) : input.Below(22) - 2;
  const int rows = input.Below(histogram ? 3 : 5);
  // Can be -1. The planes are then built with zero columns, but the routine and the reference
  // still receive the negative count.
  const int columns = input.Below(histogram ? 60 : 40) - 1;
  const int margin = radius > 0 ? radius : 0;
  const std::vector<float>& table = Table(input.Below(4));
  const bool fullPrecision = input.Flag();
  FuzzPlane<uint16_t> source(rows, columns > 0 ? columns : 0, margin, input.Below(3), input.Flag());
  // At most nine values repeat through the block, so windows hold many equal samples; about one
  // sample in sixteen breaks the pattern with an arbitrary value.
  const int period = 1 + input.Below(9);
  const int spread = 1 + input.Below(65536);
  std::vector<uint16_t> pattern(period);
  for (uint16_t& value : pattern) value = static_cast<uint16_t>(input.Word() % spread);
  for (size_t i = 0; i < source.pixels.size(); ++i)
    source.pixels[i] = input.Byte() < 240 ? pattern[i % period] : input.Word();
  FuzzPlane<uint16_t> destination(rows, columns > 0 ? columns : 0, 0, input.Below(3), input.Flag(), 0x5A5A);
  FuzzPlane<uint16_t> expected(destination);
  brisan::RoutineParams params{};
  params.radius = radius;
  // Points at the entry for difference 0, so the table can be indexed directly with negative
  // differences down to -32768.
  params.rangeWeights = table.data() + 32768;
  params.fullPrecision = fullPrecision ? 1 : 0;
  if (radius == 0) return 0;  // the host's copy; tested elsewhere
  brisan_fuzz::Routines().rangeBlur16(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                                      destination.rowBytes(), &params);
  brisan_reference::RangeBlur16Args args;
  args.source = source.origin();
  args.destination = expected.origin();
  args.rows = rows;
  args.columns = columns;
  args.sourceRowBytes = source.rowBytes();
  args.destinationRowBytes = expected.rowBytes();
  args.radius = radius;
  args.rangeWeights = params.rangeWeights;
  args.fullPrecision = fullPrecision;
  brisan_reference::RangeBlur16(args);
  Require(destination.pixels == expected.pixels);
  return 0;
}
