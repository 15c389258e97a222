// RangeBlurFloat on arbitrary shapes, strides, radii and thresholds
// (negative and zero ones included, both paths) and values (not-a-number
// and infinities included), against the plain reference, every plane an
// exact heap block.
#include "tests/fuzz/fuzz_input.h"
#include "tests/reference/range_blur_float_reference.h"

using brisan_fuzz::FuzzPlane;
using brisan_fuzz::Input;
using brisan_fuzz::Require;

// Decodes the bytes into one blur case, runs it through the routine on the chosen path and through
// the reference, and requires equal output. Each read from the input depends on the reads before
// it, so reordering them changes what a saved input means. A zero radius ends the run before
// either call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  brisan_fuzz::UsePathFrom(input);
  const bool histogram = input.Flag();
  const int radius = histogram ? 15 + input.Below(5) : input.Below(17) - 2;
  const int rows = input.Below(histogram ? 3 : 5);
  const int columns = input.Below(histogram ? 50 : 40) - 1;
  // A byte below 16 selects a full signed 32-bit threshold; otherwise it stays small.
  const int64_t threshold = input.Byte() < 16 ? static_cast<int64_t>(static_cast<int32_t>(input.Long()))
                                              : input.Below(300);
  const int margin = radius > 0 ? radius : 0;
  // A count of -1 allocates no columns, yet both calls still receive -1.
  FuzzPlane<float> source(rows, columns > 0 ? columns : 0, margin, input.Below(3), input.Flag());
  const float scale = static_cast<float>(1 + input.Below(200)) / 16.0f;
  const bool ramp = input.Flag();
  for (size_t i = 0; i < source.pixels.size(); ++i) {
    const float noise = input.Float();
    // The scale is at least 1/16, so the division is never by zero.
    source.pixels[i] = ramp ? scale * static_cast<float>(i % source.stride) + (noise / 1024.0f) : noise / scale;
  }
  FuzzPlane<float> destination(rows, columns > 0 ? columns : 0, 0, input.Below(3), input.Flag(), -7.0f);
  // Copying the -7 fill lets the final comparison also catch writes outside the rectangle.
  FuzzPlane<float> expected(destination);
  brisan::RoutineParams params{};
  params.radius = radius;
  params.threshold = threshold;
  if (radius == 0) return 0;  // the host's copy; tested elsewhere
  brisan_fuzz::Routines().rangeBlurFloat(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                                         destination.rowBytes(), &params);
  brisan_reference::RangeBlurFloatReference(source.origin(), expected.origin(), rows, columns, source.rowBytes(),
                                            expected.rowBytes(), radius, threshold);
  for (size_t i = 0; i < destination.pixels.size(); ++i)
    Require(brisan_fuzz::SameFloat(destination.pixels[i], expected.pixels[i]));
  return 0;
}
