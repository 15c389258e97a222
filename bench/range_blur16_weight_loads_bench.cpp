// A floor for the 16-bit blur's histogram path at full precision, run
// beside the module and the plain version: the weight-table loads alone that
// evaluating every sample needs, with no counting, no list and no arithmetic.
//
// Each destination sample adds one term per distinct value v of its window,
// and each term needs entry c - v of the 65537-entry table for that sample's
// own centre c. Samples with different centres share none of these loads.
// Here the loads are independent of each other (their bits are merged by
// OR), so they run as fast as the caches allow. An evaluation that loads each
// term's weight, as both the module and the plain version do, takes at least
// this long; the ratio of the module to this contender shows how much of its
// time goes to everything else. (With values masked to multiples of 16 the
// module reads a compact copy of the table instead, so no such floor is run.)
//
// Names: RangeBlur16/weight_loads/<data>/r<radius>/full, for the histogram
// path's cases. Only the loads are timed, a batch of samples at a time;
// building each sample's list of values (in the order of a raster scan of its
// window) is not. The rows are a sample of the destination's, spread evenly
// over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/range_blur16_images.h"
#include "rangeblur/range_blur16.h"

namespace {

constexpr int kSide = brisan_bench::kRangeBlur16Side;
constexpr int kRowStep = 32;  // every 32nd destination row
constexpr int kBatch = 8;     // samples timed together, which keeps the clock's own cost small
constexpr uint32_t kLevels = 32769;

void RunWeightLoads(benchmark::State& state, const brisan_bench::RangeBlur16Case& c) {
  const brisan_bench::RangeBlur16Image image(c.radius, c.data);
  const float* weights = brisan_bench::RangeBlur16Weights();
  const int r = c.radius;
  const auto sample = [&](int y, int x) { return image.origin()[static_cast<ptrdiff_t>(y) * image.stride + x]; };
  std::vector<uint8_t> seen(kLevels);
  std::vector<uint16_t> values;
  uint32_t ends[kBatch];
  for (auto _ : state) {
    double seconds = 0;
    uint32_t merged = 0;
    for (int y = 0; y < kSide; y += kRowStep) {
      for (int x0 = 0; x0 < kSide; x0 += kBatch) {
        values.clear();
        for (int k = 0; k < kBatch; ++k) {
          const size_t first = values.size();
          for (int dy = -r; dy <= r; ++dy) {
            for (int dx = -r; dx <= r; ++dx) {
              const uint16_t v = sample(y + dy, x0 + k + dx);
              if (seen[v] == 0) values.push_back(v);
              seen[v] = 1;
            }
          }
          for (size_t i = first; i < values.size(); ++i) seen[values[i]] = 0;
          ends[k] = static_cast<uint32_t>(values.size());
        }
        const auto start = std::chrono::steady_clock::now();
        uint32_t i = 0;
        for (int k = 0; k < kBatch; ++k) {
          const float* centre = weights + sample(y, x0 + k);
          for (; i < ends[k]; ++i) {
            uint32_t bits;
            std::memcpy(&bits, centre - values[i], sizeof bits);
            merged |= bits;
          }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    benchmark::DoNotOptimize(merged);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kSide / kRowStep} * kSide);
}

const bool registered = [] {
  for (const brisan_bench::RangeBlur16Case& c : brisan_bench::RangeBlur16Cases()) {
    if (c.radius < brisan::kRangeBlur16HistogramRadius || !c.fullPrecision) continue;
    benchmark::RegisterBenchmark(("RangeBlur16/weight_loads/" + c.name).c_str(),
                                 [c](benchmark::State& s) { RunWeightLoads(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace
