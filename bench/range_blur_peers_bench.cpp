// What a user would pick instead of the two range-weighted blurs, on the same
// data as the module's runs in range_blur16_bench.cpp and
// range_blur_float_bench.cpp and in the same run:
//
//   RangeBlur16/box/<data>/r<radius>/<full|masked>: a direct range-weighted
//     box filter written plainly (float sums over the square window, the same
//     weight table, rounded to nearest);
//   RangeBlur16/opencv_bilateral8/...: OpenCV's bilateralFilter on the image
//     converted to 8 bits (it takes 8-bit and float planes only);
//   RangeBlur16/opencv_bilateral_float/...: the same on the image converted
//     to float;
//   RangeBlurFloat/opencv_bilateral/r<radius>_t<threshold>: OpenCV's
//     bilateralFilter on the float plane.
//
// The peers do not know fullPrecision; they run under both case names so that
// every module case has its ratio. OpenCV's filter gets the same diameter,
// a colour sigma matching the range weights and a spatial sigma so large that
// every position in its (round) window counts alike, as in the module's
// square one. The conversions are made before timing, in the peers' favour.
//
// These peers cost the window's area per pixel, so beyond radius 10 they
// filter a strip of the destination's rows (at least 16) and report
// megapixels per second of that strip; the per-pixel cost is the same.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/opencv.h"
#include "bench/range_blur16_images.h"
#include "bench/range_blur_float_planes.h"

namespace {

using brisan_bench::RangeBlur16Data;
using brisan_bench::RangeBlur16Image;

// Rows of the destination a peer filters at `radius`: all of them up to
// radius 10, then as many as keep the work of a radius-10 full image.
int PeerRows(int side, int radius) {
  const int64_t window = int64_t{2 * radius + 1} * (2 * radius + 1);
  return static_cast<int>(std::clamp<int64_t>(int64_t{side} * 441 / window, 16, side));
}

void RunBox(benchmark::State& state, RangeBlur16Data data, int radius) {
  RangeBlur16Image image(radius, data);
  const int side = brisan_bench::kRangeBlur16Side;
  const int rows = PeerRows(side, radius);
  const float* weights = brisan_bench::RangeBlur16Weights();
  const int stride = image.stride;
  for (auto _ : state) {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < side; ++x) {
        const uint16_t* centre = image.origin() + static_cast<ptrdiff_t>(y) * stride + x;
        const int c = *centre;
        float sum = 0, total = 0;
        for (int dy = -radius; dy <= radius; ++dy) {
          const uint16_t* row = centre + static_cast<ptrdiff_t>(dy) * stride;
          for (int dx = -radius; dx <= radius; ++dx) {
            const int v = row[dx];
            const float w = weights[c - v];
            sum += w * static_cast<float>(v);
            total += w;
          }
        }
        const float mean = total > 0 ? sum / total + 0.5f : 0.0f;
        image.out[static_cast<size_t>(y) * side + x] = static_cast<uint16_t>(std::clamp(mean, 0.0f, 32768.0f));
      }
    }
    benchmark::DoNotOptimize(image.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{rows} * side);
}

#if BRISAN_HAVE_OPENCV
// OpenCV's filter on a strip of `rows` destination rows of `source`, which
// has a margin of `radius`: it reads the real margin around the strip.
void RunBilateral(benchmark::State& state, const cv::Mat& source, int radius, int rows, double sigmaColour) {
  cv::setNumThreads(1);
  const int columns = source.cols - 2 * radius;
  const cv::Mat strip = source(cv::Rect(radius, radius, columns, rows));
  cv::Mat destination(rows, columns, source.type());
  for (auto _ : state) {
    cv::bilateralFilter(strip, destination, 2 * radius + 1, sigmaColour, 1e6);
    benchmark::DoNotOptimize(destination.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{rows} * columns);
}

// The 16-bit image as 8 bits (values 0 to 32768 shifted down by 7, 32768
// kept at 255) or as float.
cv::Mat Converted(const RangeBlur16Image& image, int type) {
  cv::Mat converted(image.stride, image.stride, type);
  for (int y = 0; y < image.stride; ++y) {
    for (int x = 0; x < image.stride; ++x) {
      const uint16_t v = image.pixels[static_cast<size_t>(y) * image.stride + x];
      if (type == CV_8UC1)
        converted.at<uint8_t>(y, x) = static_cast<uint8_t>(std::min(v >> 7, 255));
      else
        converted.at<float>(y, x) = v;
    }
  }
  return converted;
}

void RunBilateral16(benchmark::State& state, RangeBlur16Data data, int radius, int type) {
  const RangeBlur16Image image(radius, data);
  const double sigma = brisan_bench::kRangeBlur16WeightSigma;
  RunBilateral(state, Converted(image, type), radius, PeerRows(brisan_bench::kRangeBlur16Side, radius),
               type == CV_8UC1 ? sigma / 128 : sigma);
}

void RunBilateralFloat(benchmark::State& state, int radius, int threshold) {
  const brisan_bench::RangeBlurFloatPlanes& planes = brisan_bench::RangeBlurFloatPlanesFor(radius);
  const cv::Mat source(planes.sourceColumns, planes.sourceColumns, CV_32FC1,
                       const_cast<float*>(planes.source.data()));
  // The module's weights fall linearly to 0 at T; a Gaussian of sigma T/2
  // has nearly the same spread.
  const double distance = threshold * 2.5 / 255;
  RunBilateral(state, source, radius, PeerRows(brisan_bench::kRangeBlurFloatSide, radius), distance / 2);
}
#endif

template <typename Run>
void Register(const std::string& name, Run run) {
  benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
}

const bool registered = [] {
  for (const brisan_bench::RangeBlur16Case& c : brisan_bench::RangeBlur16Cases()) {
    Register("RangeBlur16/box/" + c.name, [c](benchmark::State& s) { RunBox(s, c.data, c.radius); });
#if BRISAN_HAVE_OPENCV
    Register("RangeBlur16/opencv_bilateral8/" + c.name,
             [c](benchmark::State& s) { RunBilateral16(s, c.data, c.radius, CV_8UC1); });
    Register("RangeBlur16/opencv_bilateral_float/" + c.name,
             [c](benchmark::State& s) { RunBilateral16(s, c.data, c.radius, CV_32FC1); });
#endif
  }
#if BRISAN_HAVE_OPENCV
  for (int radius : brisan_bench::kRangeBlurFloatRadii) {
    for (int threshold : brisan_bench::kRangeBlurFloatThresholds) {
      Register("RangeBlurFloat/opencv_bilateral/r" + std::to_string(radius) + "_t" + std::to_string(threshold),
               [=](benchmark::State& s) { RunBilateralFloat(s, radius, threshold); });
    }
  }
#endif
  return true;
}();

}  // namespace
