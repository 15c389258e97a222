/*
 * Runs each job on a whole image by calling the routine the module installed for it. Most jobs
 * follow one path: check the sample type and the slot, convert the colour channels to planes, run
 * the routine through the tiling code, and build a result with the input's alpha and metadata.
 * Integer jobs work in the host's 16-bit range and return the input's type, while the float blur
 * and diffusion return 32-bit float. Tables, kernels and planes are passed to the routines as bare
 * pointers, so their owners must live until the run returns.
 */
#include "tools/operations.h"

#include <algorithm>
#include <cmath>

#include "host/host_slots.h"
#include "tools/errors.h"
#include "tools/image_io.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace slot = brisan::filt_slot;

namespace {

// The remaining fields are value-initialised; a job then sets only the extra ones its routine
// needs.
brisan::RoutineParams ParamsWithRadius(int radius) {
  brisan::RoutineParams params{};
  params.radius = radius;
  return params;
}

void RequireIntegerImage(const Image& image, const char* job) {
  if (image.type == SampleType::kF32)
    throw UsageError(std::string(job) + " works on 8-bit and 16-bit images; this one is 32-bit float");
}

// The colour channels as the routines take them, converted on all threads.
template <typename T>
struct RoutinePlanes {
  // Inputs and Outputs return pointers into these buffers, valid only while this object lives and
  // `planes` is not changed.
  std::vector<Samples<T>> planes;
  std::vector<const T*> Inputs() const {
    std::vector<const T*> inputs;
    for (const auto& plane : planes) inputs.push_back(plane.data());
    return inputs;
  }
  std::vector<T*> Outputs() {
    std::vector<T*> outputs;
    for (auto& plane : planes) outputs.push_back(plane.data());
    return outputs;
  }
};

// With `convert` false the planes are only allocated, to serve as a routine's output. All of them
// exist before the threads start, and each thread fills its own range of pixels, so no locking is
// needed.
RoutinePlanes<uint16_t> Host16Planes(const Image& image, int threads, bool convert = true) {
  RoutinePlanes<uint16_t> result;
  for (int c = 0; c < image.ColourChannels(); ++c) result.planes.emplace_back(image.PixelCount());
  if (convert)
    ParallelRanges(image.PixelCount(), threads, [&](size_t begin, size_t end) {
      for (int c = 0; c < image.ColourChannels(); ++c) ToHost16(image, c, result.planes[c].data(), begin, end);
    });
  return result;
}

RoutinePlanes<float> FloatPlanes(const Image& image, int threads, bool convert = true) {
  RoutinePlanes<float> result;
  for (int c = 0; c < image.ColourChannels(); ++c) result.planes.emplace_back(image.PixelCount());
  if (convert)
    ParallelRanges(image.PixelCount(), threads, [&](size_t begin, size_t end) {
      for (int c = 0; c < image.ColourChannels(); ++c) ToFloat(image, c, result.planes[c].data(), begin, end);
    });
  return result;
}

// An image like `image` of the given type, alpha copied, colour not set.
Image ResultLike(const Image& image, SampleType type) {
  Image result = Image::Make(image.width, image.height, image.channels, type);
  // Alpha is the last channel. The routines get only the colour channels, so it has to be copied
  // here.
  if (image.HasAlpha()) CopyChannel(image, image.channels - 1, result);
  result.metadata = image.metadata;
  return result;
}

Image ImageFromHost16(const Image& image, const RoutinePlanes<uint16_t>& planes, int threads) {
  Image result = ResultLike(image, image.type);
  ParallelRanges(image.PixelCount(), threads, [&](size_t begin, size_t end) {
    for (size_t c = 0; c < planes.planes.size(); ++c)
      FromHost16(image, result, int(c), planes.planes[c].data(), begin, end);
  });
  return result;
}

Image ImageFromFloat(const Image& image, RoutinePlanes<float>&& planes) {
  Image result = ResultLike(image, SampleType::kF32);
  // The planes are moved, not copied, so the caller's set is used up. Alpha sits behind the colour
  // channels and is not overwritten.
  for (size_t c = 0; c < planes.planes.size(); ++c) result.f32[c] = std::move(planes.planes[c]);
  return result;
}

}  // namespace

// A threshold of 51 gives 0.5, half of white; 102 gives 1.
double ThresholdDistance(int threshold) { return threshold * 2.5 / 255.0; }

std::vector<float> RangeWeightTable(int threshold) {
  std::vector<float> table(65537);
  const double distance = ThresholdDistance(threshold) * 32768.0;
  // Difference d is stored at d + 32768, so -32768 lands at 0 and 32768 at 65536. For threshold 51
  // the distance is 16384: the weight is 0.5 at d = 8192 and 0 from 16384 on. Keep 0.0 as the
  // first argument of max: at threshold 0, d = 0 divides 0 by 0, and in this order max returns 0
  // instead of the NaN.
  for (int d = -32768; d <= 32768; ++d) table[d + 32768] = float(std::max(0.0, 1.0 - std::abs(d) / distance));
  return table;
}

Image ApplyMedian(const ModuleHost& module, const Image& image, int radius, const RunSettings& settings) {
  RequireIntegerImage(image, "median");
  const brisan::RoutineParams params = ParamsWithRadius(radius);
  const Margins margins = Margins::Square(radius);
  // 8-bit samples go to their own routine straight from the image and into the result, with no
  // planes between. 16-bit samples need the conversion to the host's range and back.
  if (image.type == SampleType::kU8) {
    module.RequireRoutine(slot::kMedian8);
    Image result = ResultLike(image, image.type);
    std::vector<const uint8_t*> inputs;
    std::vector<uint8_t*> outputs;
    for (int c = 0; c < image.ColourChannels(); ++c) {
      inputs.push_back(image.u8[c].data());
      outputs.push_back(result.u8[c].data());
    }
    // The `false` after the margins lets rectangles start anywhere in a row; the blurs pass a
    // radius test there instead.
    RunWindowRoutine<uint8_t>(module.routines().median8, inputs, outputs, image.width, image.height, margins, false,
                              params, settings, "median");
    return result;
  }
  module.RequireRoutine(slot::kMedian16);
  const RoutinePlanes<uint16_t> in = Host16Planes(image, settings.threads);
  RoutinePlanes<uint16_t> out = Host16Planes(image, settings.threads, false);
  RunWindowRoutine<uint16_t>(module.routines().median16, in.Inputs(), out.Outputs(), image.width, image.height,
                             margins, false, params, settings, "median");
  return ImageFromHost16(image, out, settings.threads);
}

Image ApplyBlur16(const ModuleHost& module, const Image& image, int radius, int threshold, bool fullPrecision,
                  const RunSettings& settings) {
  RequireIntegerImage(image, "blur (without --float)");
  module.RequireRoutine(slot::kRangeBlur16);
  const std::vector<float> table = RangeWeightTable(threshold);
  brisan::RoutineParams params = ParamsWithRadius(radius);
  // Points at the entry for difference 0, so the routine can index with negative differences.
  // `table` must stay alive until the run is over.
  params.rangeWeights = table.data() + 32768;
  params.fullPrecision = fullPrecision ? 1 : 0;
  const RoutinePlanes<uint16_t> in = Host16Planes(image, settings.threads);
  RoutinePlanes<uint16_t> out = Host16Planes(image, settings.threads, false);
  RunWindowRoutine<uint16_t>(module.routines().rangeBlur16, in.Inputs(), out.Outputs(), image.width, image.height,
                             Margins::Square(radius), radius >= kRangeBlur16HistogramRadius, params, settings, "blur");
  return ImageFromHost16(image, out, settings.threads);
}

Image ApplyBlurFloat(const ModuleHost& module, const Image& image, int radius, int threshold,
                     const RunSettings& settings) {
  module.RequireRoutine(slot::kRangeBlurFloat);
  brisan::RoutineParams params = ParamsWithRadius(radius);
  // This routine takes the threshold itself and needs no table. There is no sample type check
  // either, since FloatPlanes converts integer images.
  params.threshold = threshold;
  const RoutinePlanes<float> in = FloatPlanes(image, settings.threads);
  RoutinePlanes<float> out = FloatPlanes(image, settings.threads, false);
  RunWindowRoutine<float>(module.routines().rangeBlurFloat, in.Inputs(), out.Outputs(), image.width, image.height,
                          Margins::Square(radius), radius >= kRangeBlurFloatHistogramRadius, params, settings, "blur");
  return ImageFromFloat(image, std::move(out));
}

// The two margins of a direction add up to the side less one. A side of 5 gives 2 and 2; a side of
// 4 gives 2 before the centre and 1 after it.
Margins KernelMargins(const brisan::KernelDescriptor& kernel) {
  return {kernel.height >> 1, kernel.height - 1 - (kernel.height >> 1), kernel.width >> 1,
          kernel.width - 1 - (kernel.width >> 1)};
}

namespace {

// (sum + divisor / 2) / divisor stays within 65535 for every sum up to
// largestSum exactly when this holds.
bool QuotientsFit16Bits(uint64_t largestSum, uint64_t divisor) { return largestSum + divisor / 2 < 65536 * divisor; }

}  // namespace

uint64_t SmallestDivisorWithin16Bits(uint64_t largestSum) {
  // The right side of the test grows with the divisor faster than the left,
  // so the first divisor that passes is the smallest.
  uint64_t divisor = std::max<uint64_t>(1, largestSum / 65536);
  while (!QuotientsFit16Bits(largestSum, divisor)) ++divisor;
  return divisor;
}

void RequireConvolutionFits16Bits(const Image& image, const SparseKernel& kernel) {
  RequireIntegerImage(image, "convolve");
  uint16_t brightest = 0;
  // The pixel count is tested because max_element on an empty channel returns its end, which must
  // not be read. Alpha is skipped, as it is not convolved.
  for (int c = 0; c < image.ColourChannels() && image.PixelCount() > 0; ++c) {
    if (image.type == SampleType::kU8)
      brightest = std::max(brightest, ByteToHost16(*std::max_element(image.u8[c].begin(), image.u8[c].end())));
    else
      brightest = std::max(brightest, FileToHost16(*std::max_element(image.u16[c].begin(), image.u16[c].end())));
  }
  const brisan::KernelDescriptor& d = kernel.descriptor();
  uint64_t weightSum = 0;
  for (int r = 0; r < d.height; ++r)
    for (int k = d.spans[2 * r]; k < d.spans[2 * r + 1]; ++k) weightSum += d.weights[size_t(r) * d.weightRowBytes + k];
  const uint64_t largestSum = weightSum * brightest;
  const uint64_t divisor = d.divisor;
  // Divisor 0 has to leave here, because the message below divides by it.
  if (divisor == 0 || QuotientsFit16Bits(largestSum, divisor)) return;
  throw UsageError("--divisor " + std::to_string(divisor) + " is too small for this image: with weights adding up to " +
                   std::to_string(weightSum) + " and its brightest sample at " + std::to_string(brightest) +
                   " of 32768, results would reach " + std::to_string((largestSum + divisor / 2) / divisor) +
                   ", past the 16 bits (65535) the routine keeps; use --divisor " +
                   std::to_string(SmallestDivisorWithin16Bits(largestSum)) + " or more");
}

Image ApplyConvolve(const ModuleHost& module, const Image& image, const SparseKernel& kernel,
                    const RunSettings& settings) {
  // Comes first, so that a refused divisor costs no conversion or routine call.
  RequireConvolutionFits16Bits(image, kernel);
  module.RequireRoutine(slot::kConvolve16);
  brisan::RoutineParams params{};
  params.kernel = &kernel.descriptor();
  const RoutinePlanes<uint16_t> in = Host16Planes(image, settings.threads);
  RoutinePlanes<uint16_t> out = Host16Planes(image, settings.threads, false);
  RunWindowRoutine<uint16_t>(module.routines().convolve16, in.Inputs(), out.Outputs(), image.width, image.height,
                             KernelMargins(kernel.descriptor()), false, params, settings, "convolve");
  return ImageFromHost16(image, out, settings.threads);
}

Image ApplyDiffusion(const ModuleHost& module, const Image& image, const DiffusionRequest& request,
                     const RunSettings& settings) {
  module.RequireRoutine(slot::kDiffuseFloat);
  const RoutinePlanes<float> in = FloatPlanes(image, settings.threads);
  // Computed once, from the input planes; the same coefficients then go in with the number of
  // iterations.
  const DiffusionCoefficients coefficients =
      ComputeDiffusionCoefficients(in.Inputs(), image.width, image.height, request.tensor, settings.threads);
  RoutinePlanes<float> out = FloatPlanes(image, settings.threads, false);
  RunDiffusion(module.routines().diffuseFloat, in.Inputs(), out.Outputs(), image.width, image.height, coefficients,
               request.iterations, request.timeStep, request.fidelity, settings, "diffuse");
  return ImageFromFloat(image, std::move(out));
}

void WriteResult(const std::string& path, const Image& result, SampleType inputType, const FileSettings& files) {
  // An 8-bit picture blurred in float goes into a PNG as 8-bit again, while for other formats the
  // float result is handed on as it is.
  if (OutputFormat(path, files) == FileFormat::kPng && result.type == SampleType::kF32 &&
      inputType != SampleType::kF32) {
    WriteImage(path, ConvertImage(result, inputType), files);
    return;
  }
  WriteImage(path, result, files);
}

}  // namespace brisan_tool
