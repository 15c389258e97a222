// The module's 16-bit range-weighted blur against the plain reference on a
// 1024 x 1024 destination, single-threaded: the direct path at radii 1 to
// 19, the histogram path from radius 20, fullPrecision both ways.
//
// Names: RangeBlur16/<contender>/<data>/r<radius>/<full|masked>, contenders
// module and plain. Data "photo" is a smooth image with edges and sensor-like
// noise; data "noise" is uniformly random, the histogram path's worst case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_module.h"
#include "host/host_records.h"
#include "tests/reference/range_blur16_reference.h"

namespace {

constexpr int kSide = 1024;

enum class Data { kPhoto, kNoise };

struct Image {
  Image(int radius, Data data) : margin(radius), stride(kSide + 2 * radius) {
    pixels.resize(static_cast<size_t>(stride) * stride);
    std::mt19937 random(2024);
    std::normal_distribution<double> grain(0.0, 180.0);
    for (int y = 0; y < stride; ++y) {
      for (int x = 0; x < stride; ++x) {
        double v;
        if (data == Data::kNoise) {
          v = static_cast<double>(random() % 32769);
        } else {
          const double u = (x - margin) / double(kSide), w = (y - margin) / double(kSide);
          v = 9000 + 12000 * u * u + 6000 * std::sin(7 * w + 3 * u) + 2500 * std::cos(23 * u * w);
          if ((x / 160 + y / 224) % 3 == 0) v += 7000;  // edges
          v += grain(random);
        }
        pixels[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 32768.0));
      }
    }
    out.resize(static_cast<size_t>(kSide) * kSide);
  }
  const uint16_t* origin() const { return pixels.data() + static_cast<size_t>(margin) * stride + margin; }
  int32_t rowBytes() const { return stride * 2; }

  int margin;
  int stride;
  std::vector<uint16_t> pixels;
  std::vector<uint16_t> out;
};

// A falling table of differences, as an edge-preserving blur uses.
const float* Weights() {
  static std::vector<float> table = [] {
    std::vector<float> t(65537);
    for (int d = -32768; d <= 32768; ++d)
      t[static_cast<size_t>(d + 32768)] = static_cast<float>(std::exp(-double(d) * d / (2.0 * 900.0 * 900.0)));
    return t;
  }();
  return table.data() + 32768;
}

void Finish(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * int64_t{kSide} * kSide); }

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

const bool registered = [] {
  struct Set {
    Data data;
    const char* name;
    std::vector<int> radii;
  };
  const Set sets[] = {
      {Data::kPhoto, "photo", {1, 2, 5, 10, 19, 20, 30, 50, 100}},
      {Data::kNoise, "noise", {5, 20, 30}},
  };
  for (const Set& set : sets) {
    for (int radius : set.radii) {
      for (bool full : {true, false}) {
        const std::string suffix = std::string("/") + set.name + "/r" + std::to_string(radius) + (full ? "/full" : "/masked");
        const Data data = set.data;
        benchmark::RegisterBenchmark(("RangeBlur16/plain" + suffix).c_str(),
                                     [=](benchmark::State& s) { RunPlain(s, data, radius, full); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("RangeBlur16/module" + suffix).c_str(),
                                     [=](benchmark::State& s) { RunModule(s, data, radius, full); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return true;
}();

}  // namespace
