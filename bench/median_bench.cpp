// The 8-bit and 16-bit medians of the module against the plain reference
// and against OpenCV's medianBlur, on a 1024 x 1024 destination of uniformly
// random pixels and, from radius 20, of a smooth photo-like image (slow
// gradients and waves with a little noise: the median wanders across the
// value range), single-threaded.
//
// Names: Median8/<contender>/r<radius>[/smooth][/rows8k], contenders
// module, plain, opencv. OpenCV's 8-bit median is compared up to kernel 255
// (radius 127) only: above it its 16-bit histogram counters overflow and its
// results are not exact (a random 1024 x 1024 image at kernel 601 gave about 90,000
// wrong pixels; a constant image makes it throw at kernel 401), so the wide
// workers are compared with the plain version alone. Its 16-bit median
// takes kernel sizes 3 and 5 only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_module.h"
#include "bench/opencv.h"
#include "host/host_records.h"
#include "tests/reference/median_reference.h"


namespace {

constexpr int kSide = 1024;
const int kRadii[] = {1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,  13,  14,  15,
                      16, 17, 18, 19, 20, 30, 50, 75, 100, 127, 128, 150, 200, 255};
// The smooth image from this radius on.
constexpr int kSmallestSmoothRadius = 20;
// Radii also run on random pixels in rows 8 KB apart, as in pictures 4096
// pixels wide (suffix /rows8k): each column's pixels then fall into the
// same few cache sets.
const int kPageStrideRadii[] = {30, 128, 255};
constexpr int kPageStrideBytes = 8192;

enum class Content { kRandom, kSmooth };

template <typename Pixel>
constexpr unsigned kMaxValue = sizeof(Pixel) == 1 ? 255 : 32768;

// Pixel (y, x) of the smooth image, (0, 0) its first destination pixel.
template <typename Pixel>
Pixel SmoothPixel(int y, int x, std::mt19937& random) {
  const double t = 0.5 + 0.3 * std::sin(0.013 * x + 0.7) * std::cos(0.009 * y) + 0.12 * std::sin(0.031 * (x + 2 * y)) +
                   0.1 * (x - y) / kSide;
  const double noise = static_cast<double>(random() % 5) - 2;
  const double v = t * kMaxValue<Pixel> + noise * (kMaxValue<Pixel> / 256 + 1);
  return static_cast<Pixel>(std::clamp(v, 0.0, static_cast<double>(kMaxValue<Pixel>)));
}

// Fills `at(y, x)` for y, x from `first` to `last`, row by row.
template <typename Pixel, typename At>
void Fill(Content content, int first, int last, At at) {
  std::mt19937 random(2024);
  for (int y = first; y <= last; ++y)
    for (int x = first; x <= last; ++x)
      at(y, x) = content == Content::kRandom ? static_cast<Pixel>(random() % (kMaxValue<Pixel> + 1))
                                             : SmoothPixel<Pixel>(y, x, random);
}

// A source of kSide x kSide pixels with a margin of `radius` on every side.
// strideBytes 0: rows packed.
template <typename Pixel>
struct Image {
  Image(int radius, Content content, int strideBytes)
      : margin(radius),
        stride(strideBytes > 0 ? strideBytes / static_cast<int>(sizeof(Pixel)) : kSide + 2 * radius),
        pixels(static_cast<size_t>(stride) * (kSide + 2 * radius)),
        out(kSide * kSide) {
    Fill<Pixel>(content, -radius, kSide - 1 + radius, [&](int y, int x) -> Pixel& {
      return pixels[static_cast<size_t>(y + radius) * stride + (x + radius)];
    });
  }
  const Pixel* origin() const { return pixels.data() + static_cast<size_t>(margin) * stride + margin; }
  int32_t rowBytes() const { return static_cast<int32_t>(stride * sizeof(Pixel)); }
  int32_t outRowBytes() const { return static_cast<int32_t>(kSide * sizeof(Pixel)); }

  int margin;
  int stride;
  std::vector<Pixel> pixels;
  std::vector<Pixel> out;
};

// The braces zero every other field, so the medians are handed nothing but the radius.
brisan::RoutineParams Params(int radius) {
  brisan::RoutineParams params{};
  params.radius = radius;
  return params;
}

void Finish(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * int64_t{kSide} * kSide); }

template <typename Pixel>
void RunModule(benchmark::State& state, int radius, Content content, int strideBytes) {
  Image<Pixel> image(radius, content, strideBytes);
  const brisan::RoutineParams params = Params(radius);
  const auto& routines = brisan_bench::Routines();
  for (auto _ : state) {
    if constexpr (sizeof(Pixel) == 1)
      routines.median8(image.origin(), image.out.data(), kSide, kSide, image.rowBytes(), image.outRowBytes(), &params);
    else
      routines.median16(image.origin(), image.out.data(), kSide, kSide, image.rowBytes(), image.outRowBytes(), &params);
    benchmark::DoNotOptimize(image.out.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

template <typename Pixel>
void RunPlain(benchmark::State& state, int radius, Content content, int strideBytes) {
  Image<Pixel> image(radius, content, strideBytes);
  for (auto _ : state) {
    if constexpr (sizeof(Pixel) == 1)
      brisan_reference::Median8Reference(image.origin(), image.out.data(), kSide, kSide, image.rowBytes(),
                                         image.outRowBytes(), radius);
    else
      brisan_reference::Median16Reference(image.origin(), image.out.data(), kSide, kSide, image.rowBytes(),
                                          image.outRowBytes(), radius);
    benchmark::DoNotOptimize(image.out.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

#if BRISAN_HAVE_OPENCV
// medianBlur takes the image alone and makes its own border; the work per
// destination pixel is the same.
template <typename Pixel>
void RunOpenCv(benchmark::State& state, int radius, Content content) {
  cv::setNumThreads(1);
  const int type = sizeof(Pixel) == 1 ? CV_8UC1 : CV_16UC1;
  cv::Mat source(kSide, kSide, type);
  Fill<Pixel>(content, 0, kSide - 1, [&](int y, int x) -> Pixel& { return source.at<Pixel>(y, x); });
  cv::Mat destination(kSide, kSide, type);
  for (auto _ : state) {
    cv::medianBlur(source, destination, 2 * radius + 1);
    benchmark::DoNotOptimize(destination.data);
    benchmark::ClobberMemory();
  }
  Finish(state);
}
#endif

// The fastest of the repetitions is the least disturbed by the rest of the
// machine.
double Fastest(const std::vector<double>& times) {
  // An empty list gives 0 instead of reading times[0].
  double best = times.empty() ? 0 : times[0];
  for (double t : times) best = t < best ? t : best;
  return best;
}

template <typename Pixel>
void RegisterCase(const char* routine, int radius, Content content, int strideBytes = 0) {
  const std::string suffix = "/r" + std::to_string(radius) + (content == Content::kSmooth ? "/smooth" : "") +
                             (strideBytes > 0 ? "/rows8k" : "");
  benchmark::RegisterBenchmark((std::string(routine) + "/module" + suffix).c_str(),
                               [=](benchmark::State& state) { RunModule<Pixel>(state, radius, content, strideBytes); })
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", Fastest);
  benchmark::RegisterBenchmark((std::string(routine) + "/plain" + suffix).c_str(),
                               [=](benchmark::State& state) { RunPlain<Pixel>(state, radius, content, strideBytes); })
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", Fastest);
#if BRISAN_HAVE_OPENCV
  if (strideBytes == 0 && (sizeof(Pixel) == 1 ? radius <= 127 : radius <= 2))
    benchmark::RegisterBenchmark((std::string(routine) + "/opencv" + suffix).c_str(),
                                 [=](benchmark::State& state) { RunOpenCv<Pixel>(state, radius, content); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Fastest);
#endif
}

template <typename Pixel>
void Register(const char* routine) {
  for (int radius : kRadii) {
    RegisterCase<Pixel>(routine, radius, Content::kRandom);
    if (radius >= kSmallestSmoothRadius) RegisterCase<Pixel>(routine, radius, Content::kSmooth);
  }
}

const bool registered = [] {
  Register<uint8_t>("Median8");
  Register<uint16_t>("Median16");
  for (int radius : kPageStrideRadii) RegisterCase<uint16_t>("Median16", radius, Content::kRandom, kPageStrideBytes);
  return true;
}();

}  // namespace
