// DiffuseFloat side by side with its plain version and with the memory
// bound. A step must move 24 bytes a pixel: it reads the current value (the
// neighbours come from rows already in cache), the target and the three
// coefficients, and writes the new value. The memcpy contender copies 12
// bytes a pixel per step, so it moves as many bytes as the step (read plus
// written); its time is the time the step would take if it ran at the speed
// of a large copy. Every contender reports its bytes moved a second on that
// same count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_module.h"
#include "tests/reference/diffuse_float_reference.h"

namespace {

constexpr int64_t kBytesMovedPerPixel = 24;
constexpr double kTimeStep = 0.2;
constexpr double kFidelity = 0.05;

// Six planes of one size, packed rows with a one-pixel border on every
// plane. Values stay in a range where no step overflows or goes subnormal,
// so that the timing is of ordinary arithmetic.
struct Planes {
  explicit Planes(int size) : rows(size), columns(size), stride(size + 2) {
    const size_t count = static_cast<size_t>(stride) * (rows + 2);
    std::mt19937 random(size);
    auto fill = [&](std::vector<float>& plane, float low, float high) {
      std::uniform_real_distribution<float> value(low, high);
      plane.resize(count);
      for (float& v : plane) v = value(random);
    };
    fill(first, 0.25f, 1.0f);
    fill(second, 0.25f, 1.0f);
    fill(target, 0.25f, 1.0f);
    fill(vertical, 0.1f, 0.3f);
    fill(horizontal, 0.1f, 0.3f);
    fill(mixed, -0.1f, 0.1f);
  }
  float* At(std::vector<float>& plane) { return plane.data() + stride + 1; }

  int rows, columns, stride;
  std::vector<float> first, second, target, vertical, horizontal, mixed;
};

Planes& PlanesOf(int size) {
  static std::map<int, std::unique_ptr<Planes>> planes;
  auto& entry = planes[size];
  if (!entry) entry = std::make_unique<Planes>(size);
  return *entry;
}

int64_t BytesMovedPerStep(int size) { return kBytesMovedPerPixel * size * size; }

using DiffuseFn = void(float* const*, const float*, const float*, const float*, const float*, int32_t, int32_t,
                       int32_t, int32_t, double, double, int32_t*);

void RunDiffusion(benchmark::State& state, DiffuseFn* routine, int size, int iterations) {
  Planes& p = PlanesOf(size);
  float* buffers[2] = {p.At(p.first), p.At(p.second)};
  int32_t word = 0;
  for (auto _ : state) {
    routine(buffers, p.At(p.target), p.At(p.vertical), p.At(p.horizontal), p.At(p.mixed), p.rows, p.columns,
            p.stride, iterations, kTimeStep, kFidelity, &word);
    benchmark::DoNotOptimize(word);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * iterations * BytesMovedPerStep(size));
  state.SetItemsProcessed(state.iterations() * iterations * int64_t{size} * size);  // pixel steps
}

void Module(benchmark::State& state, int size, int iterations) {
  RunDiffusion(state, brisan_bench::Routines().diffuseFloat, size, iterations);
}

void Plain(benchmark::State& state, int size, int iterations) {
  RunDiffusion(state, [](float* const* buffers, const float* target, const float* vertical, const float* horizontal,
                         const float* mixed, int32_t rows, int32_t columns, int32_t stride, int32_t steps,
                         double timeStep, double fidelity, int32_t* word) {
    brisan_reference::DiffuseFloatReference(buffers, target, vertical, horizontal, mixed, rows, columns, stride,
                                            steps, timeStep, fidelity, word);
  }, size, iterations);
}

// One copy per step of half the bytes a step moves.
void Memcpy(benchmark::State& state, int size, int iterations) {
  const size_t bytes = static_cast<size_t>(BytesMovedPerStep(size) / 2);
  static std::map<size_t, std::pair<std::vector<char>, std::vector<char>>> buffers;
  auto& [source, destination] = buffers[bytes];
  if (source.empty()) {
    source.assign(bytes, 1);
    destination.assign(bytes, 2);
  }
  for (auto _ : state) {
    for (int i = 0; i < iterations; ++i) {
      std::memcpy(destination.data(), source.data(), bytes);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * iterations * BytesMovedPerStep(size));
  // Pixel steps that move the same bytes: the bandwidth bound, in the routine's unit.
  state.SetItemsProcessed(state.iterations() * iterations * int64_t{size} * size);
}

const int registered = [] {
  for (int size : {1024, 4096}) {
    for (int iterations : {1, 10}) {
      const std::string name = std::to_string(size) + "x" + std::to_string(size) + "/" + std::to_string(iterations);
      for (auto [contender, run] : {std::pair{"module", &Module}, std::pair{"plain", &Plain},
                                    std::pair{"memcpy", &Memcpy}}) {
        benchmark::RegisterBenchmark(("DiffuseFloat/" + std::string(contender) + "/" + name).c_str(), run, size,
                                     iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return 0;
}();

}  // namespace
