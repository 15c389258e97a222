// The 16-bit blur's benchmark data, shared by the module's runs and its
// peers': a 1024 x 1024 destination with a margin of the radius, and a falling
// range-weight table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brisan_bench {

constexpr int kRangeBlur16Side = 1024;
// The standard deviation of the weight table, in sample values.
constexpr double kRangeBlur16WeightSigma = 900.0;

// "photo" is a smooth image with edges and sensor-like noise; "noise" is
// uniformly random, the histogram path's worst case.
enum class RangeBlur16Data { kPhoto, kNoise };

struct RangeBlur16Image {
  RangeBlur16Image(int radius, RangeBlur16Data data) : margin(radius), stride(kRangeBlur16Side + 2 * radius) {
    pixels.resize(static_cast<size_t>(stride) * stride);
    std::mt19937 random(2024);
    std::normal_distribution<double> grain(0.0, 180.0);
    for (int y = 0; y < stride; ++y) {
      for (int x = 0; x < stride; ++x) {
        double v;
        if (data == RangeBlur16Data::kNoise) {
          v = static_cast<double>(random() % 32769);
        } else {
          const double u = (x - margin) / double(kRangeBlur16Side), w = (y - margin) / double(kRangeBlur16Side);
          v = 9000 + 12000 * u * u + 6000 * std::sin(7 * w + 3 * u) + 2500 * std::cos(23 * u * w);
          if ((x / 160 + y / 224) % 3 == 0) v += 7000;  // edges
          v += grain(random);
        }
        pixels[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 32768.0));
      }
    }
    out.resize(static_cast<size_t>(kRangeBlur16Side) * kRangeBlur16Side);
  }
  const uint16_t* origin() const { return pixels.data() + static_cast<size_t>(margin) * stride + margin; }
  int32_t rowBytes() const { return stride * 2; }

  int margin;
  int stride;
  std::vector<uint16_t> pixels;
  std::vector<uint16_t> out;
};

// A Gaussian of the difference, as an edge-preserving blur uses; points at
// entry 0 of the 65537 entries.
inline const float* RangeBlur16Weights() {
  static std::vector<float> table = [] {
    std::vector<float> t(65537);
    for (int d = -32768; d <= 32768; ++d)
      t[static_cast<size_t>(d + 32768)] = static_cast<float>(
          std::exp(-double(d) * d / (2.0 * kRangeBlur16WeightSigma * kRangeBlur16WeightSigma)));
    return t;
  }();
  return table.data() + 32768;
}

// One benchmark case: the data, the radius and fullPrecision, named
// "<photo|noise>/r<radius>/<full|masked>". The module, the plain version and
// the peers all run the same list.
struct RangeBlur16Case {
  RangeBlur16Data data;
  int radius;
  bool fullPrecision;
  std::string name;
};

inline std::vector<RangeBlur16Case> RangeBlur16Cases() {
  struct Set {
    RangeBlur16Data data;
    const char* name;
    std::vector<int> radii;
  };
  const Set sets[] = {
      {RangeBlur16Data::kPhoto, "photo", {1, 2, 5, 10, 19, 20, 30, 50, 100}},
      {RangeBlur16Data::kNoise, "noise", {1, 2, 5, 10, 19, 20, 30}},
  };
  std::vector<RangeBlur16Case> cases;
  for (const Set& set : sets)
    for (int radius : set.radii)
      for (bool full : {true, false})
        cases.push_back({set.data, radius, full,
                         std::string(set.name) + "/r" + std::to_string(radius) + (full ? "/full" : "/masked")});
  return cases;
}

}  // namespace brisan_bench
