// Each of the tool's jobs on a whole image: the channels become planes, the
// planes go through the installed routine tile by tile, and the result is
// an image again. Alpha passes through unchanged.
#pragma once

#include <vector>

#include "rangeblur/range_blur16.h"
#include "rangeblur/range_blur_float.h"
#include "tools/diffusion_tensor.h"
#include "tools/image.h"
#include "tools/image_io.h"
#include "tools/kernel_spec.h"
#include "tools/module_host.h"
#include "tools/tiling.h"

namespace brisan_tool {

constexpr int kMaxRadius = 1000;
constexpr int kMaxThreshold = 1000;
constexpr int kMaxIterations = 10000;
constexpr double kMaxTimeStep = 0.25;
constexpr double kMaxFidelity = 4.0;

// From the blurs' histogram radii on, their histogram paths carry state
// along each row of a rectangle, so a row's result depends on where the
// rectangle starts: their rectangles always span whole rows.
using brisan::kRangeBlur16HistogramRadius;
using brisan::kRangeBlurFloatHistogramRadius;

// The value distance, as a fraction of white, at which the weights of the
// blurs reach 0 for a threshold T: T x 2.5 / 255 (the floating-point
// routine's own scaling, applied to the 16-bit table too, so that a
// threshold means the same in both).
double ThresholdDistance(int threshold);

// The 16-bit blur's weight table for threshold T: 65537 entries for value
// differences d from -32768 to 32768, w(d) = max(0, 1 - |d| / D) with
// D = T x 2.5 / 255 x 32768, the same linear fall-off as the floating-point
// blur's weights. The routine gets the address of entry 0.
std::vector<float> RangeWeightTable(int threshold);

Image ApplyMedian(const ModuleHost& module, const Image& image, int radius, const RunSettings& settings);
Image ApplyBlur16(const ModuleHost& module, const Image& image, int radius, int threshold, bool fullPrecision,
                  const RunSettings& settings);
// Returns a 32-bit float image (integer images are scaled to white at 1).
Image ApplyBlurFloat(const ModuleHost& module, const Image& image, int radius, int threshold,
                     const RunSettings& settings);
// Refuses (UsageError) a divisor with which Convolve16 could give a result
// above 65535 for this image: the routine stores only the low 16 bits of
// its quotient, so such a result would come back wrapped. The bound is the
// weights' sum times the image's brightest colour sample in the routine's
// range.
void RequireConvolutionFits16Bits(const Image& image, const SparseKernel& kernel);
// Runs Convolve16 after that check.
Image ApplyConvolve(const ModuleHost& module, const Image& image, const SparseKernel& kernel,
                    const RunSettings& settings);

// The smallest divisor with which no quotient of (sum + divisor / 2) /
// divisor exceeds 65535 for sums up to `largestSum`.
uint64_t SmallestDivisorWithin16Bits(uint64_t largestSum);

// The source margins a kernel's window needs around the destination: its
// centre is row height / 2, column width / 2 (rounded down).
Margins KernelMargins(const brisan::KernelDescriptor& kernel);

struct DiffusionRequest {
  int iterations = 20;
  double timeStep = 0.2;
  double fidelity = 0.05;
  TensorSettings tensor;
};
// Returns a 32-bit float image.
Image ApplyDiffusion(const ModuleHost& module, const Image& image, const DiffusionRequest& request,
                     const RunSettings& settings);

// The file sample type for a result: integer results keep theirs; float
// results of integer inputs go back to the input's type in PNG files.
void WriteResult(const std::string& path, const Image& result, SampleType inputType, const FileSettings& files = {});

}  // namespace brisan_tool
