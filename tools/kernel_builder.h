// Builds the host's convolution kernel record from a matrix of byte weights:
// the span of each kernel row (the columns where its weights may be non-zero)
// and the difference list (for each row, every column where the weight
// changes from one column to the next, with the change). Header-only, so the
// tool, tests and benchmarks can share it.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "convolve/convolve16.h"

namespace brisan_kernel {

// The widest kernel whose difference-list counts and columns fit 16 bits.
constexpr int kMaxKernelSide = 32766;

class BuiltKernel {
 public:
  // `weights` holds `height` rows of `width` bytes, one after the other.
  BuiltKernel(int height, int width, std::vector<uint8_t> weights, uint32_t divisor)
      : height_(height), width_(width), divisor_(divisor), weights_(std::move(weights)) {
    if (height < 1 || width < 1 || height > kMaxKernelSide || width > kMaxKernelSide)
      throw std::invalid_argument("kernel sides must be 1 to 32766");
    if (weights_.size() != size_t(height) * size_t(width))
      throw std::invalid_argument("kernel weights do not fill height x width");
    for (int r = 0; r < height; ++r) {
      int first = 0, end = 0;
      for (int k = 0; k < width; ++k)
        if (Weight(r, k) != 0) {
          if (end == 0) first = k;
          end = k + 1;
        }
      spans_.push_back(first);
      spans_.push_back(end);
    }
    for (int r = 0; r < height; ++r) {
      const size_t countAt = differences_.size();
      differences_.push_back(0);
      int16_t count = 0;
      for (int j = 0; j <= width; ++j) {
        const int change = SpanWeight(r, j - 1) - SpanWeight(r, j);
        if (change == 0) continue;
        differences_.push_back(static_cast<int16_t>(j));
        differences_.push_back(static_cast<int16_t>(change));
        ++count;
      }
      differences_[countAt] = count;
    }
  }

  int height() const { return height_; }
  int width() const { return width_; }
  uint32_t divisor() const { return divisor_; }
  int Weight(int r, int k) const { return weights_[size_t(r) * size_t(width_) + size_t(k)]; }
  uint64_t WeightSum() const {
    uint64_t sum = 0;
    for (uint8_t w : weights_) sum += w;
    return sum;
  }
  const std::vector<uint8_t>& weights() const { return weights_; }
  const std::vector<int32_t>& spans() const { return spans_; }            // (first, end) per row
  const std::vector<int16_t>& differences() const { return differences_; }  // per row: count, (column, change)...

  // Margins the source needs around the destination.
  int MarginTop() const { return height_ >> 1; }
  int MarginBottom() const { return height_ - 1 - (height_ >> 1); }
  int MarginLeft() const { return width_ >> 1; }
  int MarginRight() const { return width_ - 1 - (width_ >> 1); }

  // The record points into this object: keep it alive while the record is used.
  brisan::KernelDescriptor Descriptor() const {
    brisan::KernelDescriptor descriptor{};
    descriptor.height = height_;
    descriptor.width = width_;
    descriptor.weightRowBytes = width_;
    descriptor.weights = weights_.data();
    descriptor.divisor = divisor_;
    descriptor.spans = spans_.data();
    descriptor.differences = differences_.data();
    return descriptor;
  }

 private:
  // The weight inside the row's span, 0 elsewhere (columns -1 and width included).
  int SpanWeight(int r, int k) const {
    if (k < spans_[2 * r] || k >= spans_[2 * r + 1]) return 0;
    return Weight(r, k);
  }

  int height_, width_;
  uint32_t divisor_;
  std::vector<uint8_t> weights_;
  std::vector<int32_t> spans_;
  std::vector<int16_t> differences_;
};

// Named shapes: n x n matrices of weights.

// Every weight 1.
inline std::vector<uint8_t> BoxWeights(int n) { return std::vector<uint8_t>(size_t(n) * size_t(n), 1); }

// Weight 1 where the pixel's centre lies within the disc of diameter n
// centred on the kernel, 0 elsewhere.
inline std::vector<uint8_t> DiscWeights(int n) {
  std::vector<uint8_t> weights(size_t(n) * size_t(n), 0);
  const double centre = (n - 1) / 2.0, radius = n / 2.0;
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) {
      const double dy = r - centre, dx = k - centre;
      weights[size_t(r) * size_t(n) + size_t(k)] = (dx * dx + dy * dy <= radius * radius) ? 1 : 0;
    }
  return weights;
}

// A Gaussian of standard deviation n / 6 (the kernel spans +-3 sigma),
// scaled so the centre is 255 and rounded to the nearest integer.
inline std::vector<uint8_t> GaussWeights(int n) {
  std::vector<uint8_t> weights(size_t(n) * size_t(n), 0);
  const double centre = (n - 1) / 2.0, sigma = n / 6.0;
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) {
      const double dy = r - centre, dx = k - centre;
      const double value = 255.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
      weights[size_t(r) * size_t(n) + size_t(k)] = static_cast<uint8_t>(std::lround(value));
    }
  return weights;
}

}  // namespace brisan_kernel
