// White-box: the SIMD sweeps of the histogram path against the plain sum, to
// the last bit of the double quotient. The bin centres of a sweep are a
// chain of rounded sums; here they run through binade edges, through zero
// and through ties, where the shortcut that guesses them must give way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu/code_path.h"
#include "rangeblur/range_blur_float_paths.h"
#include "tests/module_under_test.h"
#include "tests/reference/range_blur_float_reference.h"

namespace brisan_test {
namespace {

using brisan::range_blur_float::kCountSlots;
using brisan::range_blur_float::SweepSetup;

bool SameDouble(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return (std::isnan(a) && std::isnan(b)) || x == y;
}

// The setup the histogram path makes for centre c on the span from `low`;
// false when no bin is visited.
bool MakeSetup(double c, double low, int64_t threshold, SweepSetup* s) {
  const double t = (static_cast<double>(threshold) * 2.5) / 255;
  const double scale = 2048 / ((t + t) * 4);
  s->c = c;
  s->low = low;
  s->inverseT = 1 / t;
  s->binWidth = 1 / scale;
  s->halfBin = s->binWidth / 2;
  s->twoBins = s->binWidth + s->binWidth;
  int32_t first, last;
  if (!brisan::range_blur_float::Truncate32(((c - t) - low) * scale, &first) ||
      !brisan::range_blur_float::Truncate32(((c + t) - low) * scale, &last))
    return false;
  s->first = first < 0 ? 0 : first;
  s->last = last > 2047 ? 2047 : last;
  return s->first <= s->last;
}

enum class Fill { kDense, kSparse, kNearCentre };

std::vector<int32_t> MakeCounts(Fill fill, const SweepSetup& s, std::mt19937& random) {
  std::vector<int32_t> counts(kCountSlots, 0);
  std::uniform_int_distribution<int> count(0, 40), percent(0, 99);
  for (int bin = 0; bin < 2048; ++bin) {
    switch (fill) {
      case Fill::kDense: counts[bin] = count(random); break;
      case Fill::kSparse: counts[bin] = percent(random) < 8 ? count(random) + 1 : 0; break;
      case Fill::kNearCentre: counts[bin] = (bin - (s.first + s.last) / 2) % 5 == 0 ? 3 : 0; break;
    }
  }
  // Past the last bin visited, and in the slot of values in no bin: counts
  // that must not be read as bins.
  for (int bin = s.last + 1; bin < kCountSlots; ++bin) counts[bin] = 1000 + bin;
  return counts;
}

double PlainSweep(const std::vector<int32_t>& counts, double c, double low, int64_t threshold) {
  std::vector<float> bins(2048);
  for (int bin = 0; bin < 2048; ++bin) bins[bin] = static_cast<float>(counts[bin]);
  return brisan_reference::RangeBlurFloatSweepReference(bins.data(), c, low, threshold);
}

TEST(RangeBlurFloatSweep, SimdSweepsGiveThePlainQuotientBitForBit) {
  if (!TestingLinkedModule()) GTEST_SKIP() << "white-box test of the linked module";
  const bool sse2 = brisan::DetectCodePath() >= brisan::CodePath::kSse2;
  const bool avx2 = brisan::DetectCodePath() >= brisan::CodePath::kAvx2;
  // Threshold 255: T = 2.5, 2B = 5/256. Near 2^45 a double's spacing is
  // 2^-7, so every sum of a centre and 2B is a tie; near 2^44 and 2^46 it
  // is not.
  const int64_t kThresholds[] = {1, 10, 100, 255, 1000, 1000000};
  const double kCentres[] = {0.0,  1e-3,  -1e-3, 0.04,  -0.05,         0.1,           0.5,           0.75,
                             1.0,  2.0,   -1.5,  1000,  1e-30,         35184372088832.0, 17592186044416.0,
                             70368744177664.0, -35184372088832.0};
  const double kDrift[] = {-1.0, -0.5, 0.0, 0.3, 1.0};  // (c0 - c) / (3T)
  std::mt19937 random(17);
  int compared = 0;
  for (int64_t threshold : kThresholds) {
    const double t = (static_cast<double>(threshold) * 2.5) / 255;
    for (double centre : kCentres) {
      for (double drift : kDrift) {
        for (Fill fill : {Fill::kDense, Fill::kSparse, Fill::kNearCentre}) {
          // c is a float value, as every centre of the routine is.
          const double c = static_cast<float>(centre * (threshold >= 1000 && std::fabs(centre) < 10 ? t : 1.0));
          const double c0 = c + drift * 3 * t;
          const double low = c0 - t * 4;
          SweepSetup setup;
          if (!MakeSetup(c, low, threshold, &setup)) continue;
          const std::vector<int32_t> counts = MakeCounts(fill, setup, random);
          const double want = PlainSweep(counts, c, low, threshold);
          const std::string what = "threshold " + std::to_string(threshold) + " c " + std::to_string(c) +
                                   " drift " + std::to_string(drift) + " fill " + std::to_string(int(fill));
          if (sse2) {
            const double got = brisan::range_blur_float::SweepSse2(counts.data(), setup);
            EXPECT_TRUE(SameDouble(got, want)) << "SSE2 " << what << ": " << got << " vs " << want;
          }
          if (avx2) {
            const double got = brisan::range_blur_float::SweepAvx2(counts.data(), setup);
            EXPECT_TRUE(SameDouble(got, want)) << "AVX2 " << what << ": " << got << " vs " << want;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

// Along a row the sweeps keep runs of their centres' chains in a cache, and
// later sweeps with the same first bin and span take them up. Here centres
// repeat their first bins while the occupied bins move, so that cached runs
// are met before, at and past the group where a sweep first needs them.
TEST(RangeBlurFloatSweep, SweepsSharingACentreCacheGiveThePlainQuotient) {
  if (!TestingLinkedModule()) GTEST_SKIP() << "white-box test of the linked module";
  using brisan::range_blur_float::CentreCache;
  struct Path {
    const char* name;
    bool available;
    double (*sweep)(const int32_t*, const SweepSetup&);
  };
  const Path paths[] = {{"SSE2", brisan::DetectCodePath() >= brisan::CodePath::kSse2, brisan::range_blur_float::SweepSse2},
                        {"AVX2", brisan::DetectCodePath() >= brisan::CodePath::kAvx2, brisan::range_blur_float::SweepAvx2}};
  const int64_t kThresholds[] = {10, 100, 255, 1000};
  const double kSpanCentres[] = {0.0, 2.5e-3, 0.1, 0.4, 0.5, -0.3, 1.0, 3.0};
  int compared = 0;
  for (const Path& path : paths) {
    if (!path.available) continue;
    std::mt19937 random(23);
    for (int64_t threshold : kThresholds) {
      const double t = (static_cast<double>(threshold) * 2.5) / 255;
      for (double spanCentre : kSpanCentres) {
        // One cache per span and bin width, as in one row of one call.
        CentreCache cache;
        for (CentreCache::Entry& entry : cache.entries) entry.first = -1;
        for (CentreCache::Group& group : cache.groups) group.first = -1;
        const double c0 = static_cast<float>(spanCentre * (threshold >= 1000 ? t : 1.0));
        const double low = c0 - t * 4;
        std::vector<int32_t> counts(kCountSlots, 0);
        std::uniform_int_distribution<int> offset(-12, 12), count(1, 30), percent(0, 99), move(-40, 40);
        int floor = 1024, ceiling = 1024 + 300;
        for (int sweep = 0; sweep < 120; ++sweep) {
          // The occupied bins drift, as window values come and go.
          floor = std::clamp(floor + move(random), 0, 2047);
          ceiling = std::clamp(ceiling + move(random), floor, 2047);
          for (int bin = 0; bin < 2048; ++bin)
            counts[bin] = bin >= floor && bin <= ceiling && percent(random) < 40 ? count(random) : 0;
          for (int bin = 2048; bin < kCountSlots; ++bin) counts[bin] = 1000 + bin;
          // A few first bins, met again and again.
          const double c = static_cast<float>(c0 + offset(random) * (t / 8));
          SweepSetup setup;
          if (!MakeSetup(c, low, threshold, &setup)) continue;
          setup.cache = &cache;
          const double want = PlainSweep(counts, c, low, threshold);
          const double got = path.sweep(counts.data(), setup);
          EXPECT_TRUE(SameDouble(got, want)) << path.name << " threshold " << threshold << " span centre " << c0
                                             << " c " << c << " sweep " << sweep << ": " << got << " vs " << want;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace brisan_test
