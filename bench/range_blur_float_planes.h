// The float blur's benchmark data, shared by the module's runs and its peers':
// a 1024 x 1024 destination of a photo-like plane (values about 0 to 1: soft
// gradients, flat patches with edges, fine texture and noise) with a margin
// of the radius. Planes are made once per margin and kept.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace brisan_bench {

constexpr int kRangeBlurFloatSide = 1024;
// The cases every contender runs: r<radius>_t<threshold>.
constexpr int kRangeBlurFloatRadii[] = {1, 2, 5, 10, 14, 15, 20, 50, 100};
constexpr int kRangeBlurFloatThresholds[] = {10, 100};

struct RangeBlurFloatPlanes {
  int margin;
  int sourceColumns;
  std::vector<float> source;
  std::vector<float> destination;
  const float* origin() const { return source.data() + size_t(margin) * sourceColumns + margin; }
};

inline float PhotoLikeValue(int y, int x, std::mt19937& random) {
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  double value = 0.45 + 0.25 * std::sin(x * 0.011) * std::cos(y * 0.017) + 0.1 * std::sin((x + 2 * y) * 0.05);
  if (((x / 150) + (y / 110)) % 3 == 0) value = 0.2 + 0.6 * (((x / 150) * 7 + (y / 110) * 3) % 5) / 4.0;
  return static_cast<float>(value) + noise(random);
}

inline RangeBlurFloatPlanes& RangeBlurFloatPlanesFor(int margin) {
  static std::vector<RangeBlurFloatPlanes*> cache(256, nullptr);
  if (cache[margin] == nullptr) {
    auto* planes = new RangeBlurFloatPlanes;
    planes->margin = margin;
    planes->sourceColumns = kRangeBlurFloatSide + 2 * margin;
    planes->source.resize(size_t(planes->sourceColumns) * planes->sourceColumns);
    std::mt19937 random(7);
    for (int y = 0; y < planes->sourceColumns; ++y)
      for (int x = 0; x < planes->sourceColumns; ++x)
        planes->source[size_t(y) * planes->sourceColumns + x] = PhotoLikeValue(y - margin, x - margin, random);
    planes->destination.resize(size_t(kRangeBlurFloatSide) * kRangeBlurFloatSide);
    cache[margin] = planes;
  }
  return *cache[margin];
}

}  // namespace brisan_bench
