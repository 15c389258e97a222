// Convolve16 on a 1024 x 1024 destination: the module as the host loads it,
// the plain scalar version, a direct convolution over the kernel's area and
// OpenCV's filter2D on the same 16-bit data, single-threaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_module.h"
#include "bench/opencv.h"
#include "tests/reference/convolve16_reference.h"
#include "tests/reference/sparse_kernel.h"

namespace {

using brisan_reference::SparseKernel;
using brisan_reference::WeightMatrix;

constexpr int kSize = 1024;

struct KernelCase {
  const char* name;
  WeightMatrix weights;
};

// The list is static because registration hands each benchmark a pointer to its element, which
// must still be valid when the runs start. Adding cases after registration could move the elements
// and break those pointers.
std::vector<KernelCase>& Cases() {
  static std::vector<KernelCase> cases = {
      {"box3x3", brisan_reference::BoxWeights(3, 3, 1)},
      {"disc7x7", brisan_reference::DiscWeights(7, 1)},
      {"disc31x31", brisan_reference::DiscWeights(31, 1)},
      {"gauss15x15", brisan_reference::GaussianLikeWeights(15)},
      {"line1x41", brisan_reference::BoxWeights(1, 41, 1)},
  };
  return cases;
}

// A source plane with the margin the kernel's windows need, and a destination.
struct Workload {
  // Members are initialised in declaration order, so the sizes must stay declared before the
  // storage, and the storage before the pointers into it. A 7 x 7 kernel gives top = left = 3 and
  // a source of 1030 x 1030. The 32 spare elements are 64 bytes, enough for Aligned to move the
  // start by up to 31 elements.
  explicit Workload(const WeightMatrix& weights)
      : kernel(weights, static_cast<uint32_t>(weights.Sum())),
        top(weights.height >> 1),
        left(weights.width >> 1),
        sourceColumns(kSize + weights.width - 1),
        sourceRows(kSize + weights.height - 1),
        sourceStorage(static_cast<size_t>(sourceRows) * sourceColumns + 32),
        destinationStorage(static_cast<size_t>(kSize) * kSize + 32),
        source(Aligned(sourceStorage)),
        destination(Aligned(destinationStorage)) {
    // A fixed seed gives the contenders the same source for a given kernel; the remainder keeps
    // samples in 0 to 32768.
    std::mt19937 rng(7);
    for (size_t i = 0; i < static_cast<size_t>(sourceRows) * sourceColumns; ++i)
      source[i] = static_cast<uint16_t>(rng() % 32769);
  }
  // The source pixel that lines up with destination pixel (0, 0). For a 7 x 7 kernel it is element
  // 3 * 1030 + 3 = 3093, with three rows above and three columns to the left for the window.
  const uint16_t* origin() const { return source + static_cast<size_t>(top) * sourceColumns + left; }
  int32_t sourceRowBytes() const { return sourceColumns * 2; }

  // Planes start on a 64-byte boundary, as a host's would, so that timings
  // do not depend on where the allocator put them.
  static uint16_t* Aligned(std::vector<uint16_t>& storage) {
    // An address 16 bytes past a boundary is moved by 48 bytes, or 24 elements; the outer
    // remainder makes the shift 0 when the address is already aligned.
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage.data());
    return storage.data() + ((64 - address % 64) % 64) / 2;
  }

  SparseKernel kernel;
  int top, left, sourceColumns, sourceRows;
  std::vector<uint16_t> sourceStorage;
  std::vector<uint16_t> destinationStorage;
  uint16_t* source;
  uint16_t* destination;
};

void SetCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * int64_t{kSize} * kSize);
}

void Module(benchmark::State& state, const KernelCase* c) {
  Workload w(c->weights);
  // Fetched before the loop, so that loading and starting the module stays out of the timing.
  const auto& routines = brisan_bench::Routines();
  for (auto _ : state) {
    routines.convolve16(w.origin(), w.destination, kSize, kSize, w.sourceRowBytes(), kSize * 2,
                        w.kernel.params());
    benchmark::DoNotOptimize(w.destination);
    benchmark::ClobberMemory();
  }
  SetCounters(state);
}

void Plain(benchmark::State& state, const KernelCase* c) {
  Workload w(c->weights);
  for (auto _ : state) {
    brisan_reference::Convolve16Reference(w.origin(), w.destination, kSize, kSize, w.sourceRowBytes(),
                                          kSize * 2, w.kernel.descriptor());
    benchmark::DoNotOptimize(w.destination);
    benchmark::ClobberMemory();
  }
  SetCounters(state);
}

void Direct(benchmark::State& state, const KernelCase* c) {
  Workload w(c->weights);
  for (auto _ : state) {
    brisan_reference::Convolve16Direct(w.origin(), w.destination, kSize, kSize, w.sourceRowBytes(), kSize * 2,
                                       w.kernel.descriptor());
    benchmark::DoNotOptimize(w.destination);
    benchmark::ClobberMemory();
  }
  SetCounters(state);
}

#if BRISAN_HAVE_OPENCV
void OpenCv(benchmark::State& state, const KernelCase* c) {
  cv::setNumThreads(1);
  Workload w(c->weights);
  const WeightMatrix& weights = c->weights;
  cv::Mat kernel(weights.height, weights.width, CV_32F);
  const double divisor = static_cast<double>(weights.Sum());
  // filter2D takes no divisor, so it goes into the weights: nine weights of 1 sum to 9 and each
  // becomes 1/9.
  for (int r = 0; r < weights.height; ++r)
    for (int k = 0; k < weights.width; ++k) kernel.at<float>(r, k) = static_cast<float>(weights.at(r, k) / divisor);
  // The destination's window within the source plane, so that filter2D reads
  // the real margin rather than making a border.
  cv::Mat whole(w.sourceRows, w.sourceColumns, CV_16U, w.source);
  cv::Mat source = whole(cv::Rect(w.left, w.top, kSize, kSize));
  cv::Mat destination(kSize, kSize, CV_16U, w.destination);
  const cv::Point anchor(w.left, w.top);
  for (auto _ : state) {
    // The border mode leaves out BORDER_ISOLATED, so pixels outside the window but inside `whole`
    // are read. The destination already has the right size and type, so the output lands in the
    // workload's own plane.
    cv::filter2D(source, destination, CV_16U, kernel, anchor, 0.0, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(destination.data);
    benchmark::ClobberMemory();
  }
  SetCounters(state);
}
#endif

const bool registered = [] {
  for (const KernelCase& c : Cases()) {
    const std::string name = c.name;
    benchmark::RegisterBenchmark(("Convolve16/module/" + name).c_str(), Module, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Convolve16/plain/" + name).c_str(), Plain, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Convolve16/direct/" + name).c_str(), Direct, &c)->Unit(benchmark::kMillisecond);
#if BRISAN_HAVE_OPENCV
    benchmark::RegisterBenchmark(("Convolve16/opencv/" + name).c_str(), OpenCv, &c)->Unit(benchmark::kMillisecond);
#endif
  }
  return true;
}();

}  // namespace
