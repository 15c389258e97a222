// RangeBlurFloat/<contender>/r<radius>_t<threshold>: a 1024 x 1024
// destination of a photo-like float plane, the module as loaded by the host
// against the plain version (the peers are in range_blur_peers_bench.cpp).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/bench_module.h"
#include "bench/range_blur_float_planes.h"
#include "host/host_records.h"
#include "tests/reference/range_blur_float_reference.h"

namespace {

constexpr int kSide = brisan_bench::kRangeBlurFloatSide;
using Planes = brisan_bench::RangeBlurFloatPlanes;
// Both contenders and both thresholds share one set of planes per margin, destination included, so
// a run overwrites the previous run's output. The cache behind it has 256 slots, so a margin must
// lie in 0 to 255.
Planes& PlanesFor(int margin) { return brisan_bench::RangeBlurFloatPlanesFor(margin); }

void RunBrisan(benchmark::State& state, int radius, int threshold) {
  Planes& planes = PlanesFor(radius);
  brisan::RoutineParams params{};
  params.radius = radius;
  params.threshold = threshold;
  auto* routine = brisan_bench::Routines().rangeBlurFloat;
  for (auto _ : state) {
    // Row strides are in bytes, four to a float: at radius 15 a source row is (1024 + 30) * 4 =
    // 4216 and a destination row 4096.
    routine(planes.origin(), planes.destination.data(), kSide, kSide, planes.sourceColumns * 4, kSide * 4, &params);
    benchmark::ClobberMemory();
  }
  // The 64-bit iteration count comes first, so the whole product is computed in 64 bits.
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

// The radius and threshold are stored with each benchmark and passed back when it runs. Nine radii
// and two thresholds give 18 cases per contender, with names ending like /r5_t10.
const bool registered = [] {
  for (int radius : brisan_bench::kRangeBlurFloatRadii) {
    for (int threshold : brisan_bench::kRangeBlurFloatThresholds) {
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
