// Median8 and Median16 on arbitrary shapes, strides, radii (negative ones
// included) and pixels (16-bit values above 32768 included), against the
// plain reference, every plane an exact heap block.
#include "tests/fuzz/fuzz_input.h"
#include "tests/reference/median_reference.h"

using brisan_fuzz::FuzzPlane;
using brisan_fuzz::Input;
using brisan_fuzz::Require;

namespace {

// Runs one median routine and its reference on the same source. The pixel type selects the 8-bit
// or 16-bit pair, and wide selects large radii on tiny planes, which keeps the cost of huge
// windows down.
template <typename T>
void Check(Input& input, bool wide) {
  // Wide radii of 127 to 129 give windows 255, 257 and 259 pixels across, on both sides of 256.
  // The others run from -2 to 6.
  const int radius = wide ? 127 + input.Below(3) : input.Below(9) - 2;
  const int rows = wide ? input.Below(3) : input.Below(7);
  const int columns = 1 + (wide ? input.Below(4) : input.Below(70));
  const int margin = radius > 0 ? radius : 0;
  const bool bottomUp = input.Flag();
  FuzzPlane<T> source(rows, columns, margin, input.Below(3), bottomUp);
  // A small number of levels produces many equal pixels in a window, a large one mostly distinct
  // values.
  const int levels = 1 + input.Below(sizeof(T) == 1 ? 256 : 65536);
  for (T& pixel : source.pixels) pixel = static_cast<T>(input.Word() % levels);
  FuzzPlane<T> destination(rows, columns, 0, input.Below(3), input.Flag(), T(0x5A5A));
  // The copy has the same fill, padding and row order, so comparing whole blocks also catches
  // writes into the padding.
  FuzzPlane<T> expected(destination);
  brisan::RoutineParams params{};
  params.radius = radius;
  // The branch not taken is discarded at compile time; it would not compile with the other pixel
  // type's pointers.
  if constexpr (sizeof(T) == 1) {
    brisan_fuzz::Routines().median8(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                                    destination.rowBytes(), &params);
    brisan_reference::Median8Reference(source.origin(), expected.origin(), rows, columns, source.rowBytes(),
                                       expected.rowBytes(), radius);
  } else {
    brisan_fuzz::Routines().median16(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                                     destination.rowBytes(), &params);
    brisan_reference::Median16Reference(source.origin(), expected.origin(), rows, columns, source.rowBytes(),
                                        expected.rowBytes(), radius);
  }
  Require(destination.pixels == expected.pixels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  brisan_fuzz::UsePathFrom(input);
  const uint8_t kind = input.Byte();
  // Sixteen of the 256 values are wide, half of them for each pixel size.
  const bool wide = kind >= 240;
  if (kind & 1)
    Check<uint16_t>(input, wide);
  else
    Check<uint8_t>(input, wide);
  return 0;
}
