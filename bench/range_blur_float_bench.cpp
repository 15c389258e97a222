// RangeBlurFloat/<contender>/r<radius>_t<threshold>: a 1024 x 1024
// destination of a photo-like float plane (values about 0 to 1: soft
// gradients, flat patches with edges, fine texture and noise), the module as
// loaded by the host against the plain version.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_module.h"
#include "host/host_records.h"
#include "tests/reference/range_blur_float_reference.h"

namespace {

constexpr int kSide = 1024;

struct Planes {
  int margin;
  int sourceColumns;
  std::vector<float> source;
  std::vector<float> destination;
  const float* origin() const { return source.data() + size_t(margin) * sourceColumns + margin; }
};

float PhotoLike(int y, int x, std::mt19937& random) {
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  double value = 0.45 + 0.25 * std::sin(x * 0.011) * std::cos(y * 0.017) + 0.1 * std::sin((x + 2 * y) * 0.05);
  if (((x / 150) + (y / 110)) % 3 == 0) value = 0.2 + 0.6 * (((x / 150) * 7 + (y / 110) * 3) % 5) / 4.0;
  return static_cast<float>(value) + noise(random);
}

Planes& PlanesFor(int margin) {
  static std::vector<Planes*> cache(256, nullptr);
  if (cache[margin] == nullptr) {
    auto* planes = new Planes;
    planes->margin = margin;
    planes->sourceColumns = kSide + 2 * margin;
    planes->source.resize(size_t(planes->sourceColumns) * planes->sourceColumns);
    std::mt19937 random(7);
    for (int y = 0; y < planes->sourceColumns; ++y)
      for (int x = 0; x < planes->sourceColumns; ++x)
        planes->source[size_t(y) * planes->sourceColumns + x] = PhotoLike(y - margin, x - margin, random);
    planes->destination.resize(size_t(kSide) * kSide);
    cache[margin] = planes;
  }
  return *cache[margin];
}

void RunBrisan(benchmark::State& state, int radius, int threshold) {
  Planes& planes = PlanesFor(radius);
  brisan::RoutineParams params{};
  params.radius = radius;
  params.threshold = threshold;
  auto* routine = brisan_bench::Routines().rangeBlurFloat;
  for (auto _ : state) {
    routine(planes.origin(), planes.destination.data(), kSide, kSide, planes.sourceColumns * 4, kSide * 4, &params);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void RunPlain(benchmark::State& state, int radius, int threshold) {
  Planes& planes = PlanesFor(radius);
  for (auto _ : state) {
    brisan_reference::RangeBlurFloatReference(planes.origin(), planes.destination.data(), kSide, kSide,
                                              planes.sourceColumns * 4, kSide * 4, radius, threshold);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

const bool registered = [] {
  for (int radius : {1, 2, 5, 10, 14, 15, 20, 50, 100}) {
    for (int threshold : {10, 100}) {
      const std::string name = "/r" + std::to_string(radius) + "_t" + std::to_string(threshold);
      benchmark::RegisterBenchmark(("RangeBlurFloat/plain" + name).c_str(), RunPlain, radius, threshold)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("RangeBlurFloat/brisan" + name).c_str(), RunBrisan, radius, threshold)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
