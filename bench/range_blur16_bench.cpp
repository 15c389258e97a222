// The module's 16-bit range-weighted blur against the plain reference on a
// 1024 x 1024 destination, single-threaded: the direct path at radii 1 to
// 19, the histogram path from radius 20, fullPrecision both ways.
//
// Names: RangeBlur16/<contender>/<data>/r<radius>/<full|masked>, contenders
// module and plain (the peers are in range_blur_peers_bench.cpp, the floor of
// the full-precision histogram cases in range_blur16_weight_loads_bench.cpp).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_module.h"
#include "bench/range_blur16_images.h"
#include "host/host_records.h"
#include "tests/reference/range_blur16_reference.h"

namespace {

constexpr int kSide = brisan_bench::kRangeBlur16Side;
using Data = brisan_bench::RangeBlur16Data;
using Image = brisan_bench::RangeBlur16Image;
const float* Weights() { return brisan_bench::RangeBlur16Weights(); }

void Finish(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * int64_t{kSide} * kSide); }

// The image, the parameters and the routines are all set up before the loop, so one iteration
// times one call. The weight pointer refers to entry 0 in the middle of a static table, which lets
// negative differences index it directly.
void RunModule(benchmark::State& state, Data data, int radius, bool fullPrecision) {
  Image image(radius, data);
  brisan::RoutineParams params{};
  params.radius = radius;
  params.rangeWeights = Weights();
  params.fullPrecision = fullPrecision ? 1 : 0;
  const auto& routines = brisan_bench::Routines();
  for (auto _ : state) {
    routines.rangeBlur16(image.origin(), image.out.data(), kSide, kSide, image.rowBytes(), kSide * 2, &params);
    benchmark::DoNotOptimize(image.out.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// Gets the same image, weights and precision setting as the module's run. The arguments are filled
// once, since no pointer or size changes between iterations. Row strides are in bytes: at radius
// 20 a source row is (1024 + 40) * 2 = 2128 and a destination row 2048.
void RunPlain(benchmark::State& state, Data data, int radius, bool fullPrecision) {
  Image image(radius, data);
  brisan_reference::RangeBlur16Args args;
  args.source = image.origin();
  args.destination = image.out.data();
  args.rows = kSide;
  args.columns = kSide;
  args.sourceRowBytes = image.rowBytes();
  args.destinationRowBytes = kSide * 2;
  args.radius = radius;
  args.rangeWeights = Weights();
  args.fullPrecision = fullPrecision;
  for (auto _ : state) {
    brisan_reference::RangeBlur16(args);
    benchmark::DoNotOptimize(image.out.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// RangeBlur16Cases returns a fresh vector that is gone after the loop, so each lambda must copy
// its case; a reference would dangle by the time the benchmark runs. Nine photo and seven noise
// radii, each at both precisions, make 32 cases per contender.
const bool registered = [] {
  for (const brisan_bench::RangeBlur16Case& c : brisan_bench::RangeBlur16Cases()) {
    benchmark::RegisterBenchmark(("RangeBlur16/plain/" + c.name).c_str(),
                                 [c](benchmark::State& s) { RunPlain(s, c.data, c.radius, c.fullPrecision); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("RangeBlur16/module/" + c.name).c_str(),
                                 [c](benchmark::State& s) { RunModule(s, c.data, c.radius, c.fullPrecision); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
