// The 8-bit and 16-bit medians of the module against the plain reference
// and against OpenCV's medianBlur, on a 1024 x 1024 destination of uniformly
// random pixels, single-threaded.
//
// Names: Median8/<contender>/r<radius>, contenders module, plain, opencv.
#include <benchmark/benchmark.h>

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
// Radius 127 gives a window of 255 x 255 = 65025 pixels and radius 128 one of 257 x 257 = 66049,
// so the two lie on either side of what a 16-bit count can hold.
const int kRadii[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 50, 100, 127, 128, 200};

// A source of kSide x kSide pixels with a margin of `radius` on every side.
template <typename Pixel>
struct Image {
  // The stride is in pixels and must be declared before `pixels`, whose size is computed from it:
  // radius 3 gives 1030, and so 1030 x 1030 pixels. The fixed seed makes the module and the plain
  // version filter identical images at a given radius.
  Image(int radius, unsigned maxValue)
      : margin(radius), stride(kSide + 2 * radius), pixels(static_cast<size_t>(stride) * stride), out(kSide * kSide) {
    std::mt19937 random(2024);
    for (Pixel& p : pixels) p = static_cast<Pixel>(random() % (maxValue + 1));
  }
  // Skips the top margin's rows and the left margin's columns, so a window around any destination
  // pixel stays inside `pixels`. At radius 3 the offset is 3 * 1030 + 3 = 3093.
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
void RunModule(benchmark::State& state, int radius) {
  Image<Pixel> image(radius, sizeof(Pixel) == 1 ? 255 : 32768);
  const brisan::RoutineParams params = Params(radius);
  const auto& routines = brisan_bench::Routines();
  for (auto _ : state) {
    // The branch must be `if constexpr`: the one not taken is then never instantiated, and it
    // would pass pointers of the wrong pixel type.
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
void RunPlain(benchmark::State& state, int radius) {
  Image<Pixel> image(radius, sizeof(Pixel) == 1 ? 255 : 32768);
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
void RunOpenCv(benchmark::State& state, int radius) {
  cv::setNumThreads(1);
  const int type = sizeof(Pixel) == 1 ? CV_8UC1 : CV_16UC1;
  // Without a margin the same random sequence falls on different positions than in Image, so this
  // output cannot be compared pixel by pixel with the other contenders' output.
  cv::Mat source(kSide, kSide, type);
  std::mt19937 random(2024);
  const unsigned maxValue = sizeof(Pixel) == 1 ? 255 : 32768;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) source.at<Pixel>(y, x) = static_cast<Pixel>(random() % (maxValue + 1));
  cv::Mat destination(kSide, kSide, type);
  for (auto _ : state) {
    // medianBlur wants the odd full width of the window, not the radius: radius 2 becomes 5. The
    // destination is allocated beforehand with the matching size and type, so the loop does not
    // time an allocation.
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
void Register(const char* routine) {
  // The lambdas capture the radius by value because they run long after this loop has ended. The
  // `min` statistic is reported when the benchmarks are run with repetitions.
  for (int radius : kRadii) {
    const std::string suffix = "/r" + std::to_string(radius);
    benchmark::RegisterBenchmark((std::string(routine) + "/module" + suffix).c_str(),
                                 [radius](benchmark::State& state) { RunModule<Pixel>(state, radius); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Fastest);
    benchmark::RegisterBenchmark((std::string(routine) + "/plain" + suffix).c_str(),
                                 [radius](benchmark::State& state) { RunPlain<Pixel>(state, radius); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Fastest);
#if BRISAN_HAVE_OPENCV
    // OpenCV's 16-bit median takes kernel sizes 3 and 5 only.
    if (sizeof(Pixel) == 1 || radius <= 2)
      benchmark::RegisterBenchmark((std::string(routine) + "/opencv" + suffix).c_str(),
                                   [radius](benchmark::State& state) { RunOpenCv<Pixel>(state, radius); })
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", Fastest);
#endif
  }
}

// Runs during static initialisation, so the cases are registered before the benchmarks are
// started.
const bool registered = [] {
  Register<uint8_t>("Median8");
  Register<uint16_t>("Median16");
  return true;
}();

}  // namespace
