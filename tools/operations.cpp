#include "tools/operations.h"

#include <algorithm>
#include <cmath>

#include "host/host_slots.h"
#include "tools/errors.h"
#include "tools/image_io.h"

namespace brisan_tool {

namespace slot = brisan::filt_slot;

namespace {

brisan::RoutineParams ParamsWithRadius(int radius) {
  brisan::RoutineParams params{};
  params.radius = radius;
  return params;
}

std::vector<std::vector<uint16_t>> Host16Planes(const Image& image) {
  std::vector<std::vector<uint16_t>> planes;
  for (int c = 0; c < image.ColourChannels(); ++c) planes.push_back(Host16Plane(image, c));
  return planes;
}

std::vector<std::vector<float>> FloatPlanes(const Image& image) {
  std::vector<std::vector<float>> planes;
  for (int c = 0; c < image.ColourChannels(); ++c) planes.push_back(FloatPlane(image, c));
  return planes;
}

void RequireIntegerImage(const Image& image, const char* job) {
  if (image.type == SampleType::kF32)
    throw UsageError(std::string(job) + " works on 8-bit and 16-bit images; this one is 32-bit float");
}

Image ResultLike(const Image& image, SampleType type) {
  Image result = Image::Make(image.width, image.height, image.channels, type);
  if (image.HasAlpha()) CopyChannel(image, image.channels - 1, result);
  return result;
}

Image FromHost16(const Image& image, const std::vector<std::vector<uint16_t>>& planes) {
  Image result = ResultLike(image, image.type);
  for (size_t c = 0; c < planes.size(); ++c) StoreHost16Plane(result, int(c), planes[c]);
  return result;
}

Image FromFloat(const Image& image, const std::vector<std::vector<float>>& planes) {
  Image result = ResultLike(image, SampleType::kF32);
  for (size_t c = 0; c < planes.size(); ++c) result.f32[c] = planes[c];
  return result;
}

}  // namespace

double ThresholdDistance(int threshold) { return threshold * 2.5 / 255.0; }

std::vector<float> RangeWeightTable(int threshold) {
  std::vector<float> table(65537);
  const double distance = ThresholdDistance(threshold) * 32768.0;
  for (int d = -32768; d <= 32768; ++d) table[d + 32768] = float(std::max(0.0, 1.0 - std::abs(d) / distance));
  return table;
}

Image ApplyMedian(const ModuleHost& module, const Image& image, int radius, const RunSettings& settings) {
  RequireIntegerImage(image, "median");
  const brisan::RoutineParams params = ParamsWithRadius(radius);
  const Margins margins = Margins::Square(radius);
  if (image.type == SampleType::kU8) {
    module.RequireRoutine(slot::kMedian8);
    std::vector<std::vector<uint8_t>> planes(image.u8.begin(), image.u8.begin() + image.ColourChannels());
    const auto results = RunWindowRoutine<uint8_t>(module.routines().median8, planes, image.width, image.height,
                                                   margins, false, params, settings, "median");
    Image result = ResultLike(image, image.type);
    for (size_t c = 0; c < results.size(); ++c) result.u8[c] = results[c];
    return result;
  }
  module.RequireRoutine(slot::kMedian16);
  return FromHost16(image, RunWindowRoutine<uint16_t>(module.routines().median16, Host16Planes(image), image.width,
                                                      image.height, margins, false, params, settings, "median"));
}

Image ApplyBlur16(const ModuleHost& module, const Image& image, int radius, int threshold, bool fullPrecision,
                  const RunSettings& settings) {
  RequireIntegerImage(image, "blur (without --float)");
  module.RequireRoutine(slot::kRangeBlur16);
  const std::vector<float> table = RangeWeightTable(threshold);
  brisan::RoutineParams params = ParamsWithRadius(radius);
  params.rangeWeights = table.data() + 32768;
  params.fullPrecision = fullPrecision ? 1 : 0;
  return FromHost16(image, RunWindowRoutine<uint16_t>(module.routines().rangeBlur16, Host16Planes(image), image.width,
                                                      image.height, Margins::Square(radius),
                                                      radius >= kRangeBlur16HistogramRadius, params, settings, "blur"));
}

Image ApplyBlurFloat(const ModuleHost& module, const Image& image, int radius, int threshold,
                     const RunSettings& settings) {
  module.RequireRoutine(slot::kRangeBlurFloat);
  brisan::RoutineParams params = ParamsWithRadius(radius);
  params.threshold = threshold;
  return FromFloat(image, RunWindowRoutine<float>(module.routines().rangeBlurFloat, FloatPlanes(image), image.width,
                                                  image.height, Margins::Square(radius),
                                                  radius >= kRangeBlurFloatHistogramRadius, params, settings, "blur"));
}

Margins KernelMargins(const brisan::KernelDescriptor& kernel) {
  return {kernel.height >> 1, kernel.height - 1 - (kernel.height >> 1), kernel.width >> 1,
          kernel.width - 1 - (kernel.width >> 1)};
}

Image ApplyConvolve(const ModuleHost& module, const Image& image, const SparseKernel& kernel,
                    const RunSettings& settings) {
  RequireIntegerImage(image, "convolve");
  module.RequireRoutine(slot::kConvolve16);
  brisan::RoutineParams params{};
  params.kernel = &kernel.descriptor();
  return FromHost16(image, RunWindowRoutine<uint16_t>(module.routines().convolve16, Host16Planes(image), image.width,
                                                      image.height, KernelMargins(kernel.descriptor()), false, params,
                                                      settings, "convolve"));
}

Image ApplyDiffusion(const ModuleHost& module, const Image& image, const DiffusionRequest& request,
                     const RunSettings& settings) {
  module.RequireRoutine(slot::kDiffuseFloat);
  const std::vector<std::vector<float>> planes = FloatPlanes(image);
  const DiffusionCoefficients coefficients =
      ComputeDiffusionCoefficients(planes, image.width, image.height, request.tensor, settings.threads);
  return FromFloat(image, RunDiffusion(module.routines().diffuseFloat, planes, image.width, image.height, coefficients,
                                       request.iterations, request.timeStep, request.fidelity, settings, "diffuse"));
}

void WriteResult(const std::string& path, const Image& result, SampleType inputType) {
  if (OutputFormatFor(path) == FileFormat::kPng && result.type == SampleType::kF32 && inputType != SampleType::kF32) {
    WriteImage(path, ConvertImage(result, inputType));
    return;
  }
  WriteImage(path, result);
}

}  // namespace brisan_tool
