/*
 * Builds weight matrices and packs them into a kernel record: padded weight rows, one half-open
 * column span per row, and a list of weight differences per row. The first constructor derives all
 * three from a matrix and its options, the second takes them as given. Both end with Point, which
 * aims the descriptor at the vectors, so the vectors must not be resized afterwards.
 */
#include "tests/reference/sparse_kernel.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brisan_reference {

uint64_t WeightMatrix::Sum() const {
  uint64_t sum = 0;
  for (uint8_t w : weights) sum += w;
  return sum;
}

WeightMatrix BoxWeights(int height, int width, uint8_t weight) {
  WeightMatrix m{height, width, std::vector<uint8_t>(static_cast<size_t>(height) * width, weight)};
  return m;
}

WeightMatrix DiscWeights(int diameter, uint8_t weight) {
  WeightMatrix m = BoxWeights(diameter, diameter, 0);
  const double centre = (diameter - 1) / 2.0;
  const double radius = diameter / 2.0;
  for (int r = 0; r < diameter; ++r)
    for (int k = 0; k < diameter; ++k) {
      // For diameter 5 the centre is 2 and the radius 2.5: the corner has 4 + 4 = 8 > 6.25 and
      // stays 0, its neighbour has 4 + 1 = 5 and is set, which makes 21 cells in all.
      const double dy = r - centre, dx = k - centre;
      if (dy * dy + dx * dx <= radius * radius) m.at(r, k) = weight;
    }
  return m;
}

WeightMatrix GaussianLikeWeights(int size) {
  WeightMatrix m = BoxWeights(size, size, 0);
  const double centre = (size - 1) / 2.0;
  const double sigma = size / 5.0;
  for (int r = 0; r < size; ++r)
    for (int k = 0; k < size; ++k) {
      const double dy = r - centre, dx = k - centre;
      // For size 7 sigma is 1.4: the centre cell gets 255 and a corner, at squared distance 18,
      // rounds to 3.
      m.at(r, k) = static_cast<uint8_t>(std::lround(255.0 * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma))));
    }
  return m;
}

SparseKernel::SparseKernel(const WeightMatrix& matrix, uint32_t divisor, const KernelOptions& options) {
  const int32_t height = matrix.height, width = matrix.width;
  const int32_t rowBytes = width + options.rowPadding;
  weights_.assign(static_cast<size_t>(std::max(height, 0)) * std::max(rowBytes, 0), options.rowPaddingValue);
  for (int r = 0; r < height; ++r)
    for (int k = 0; k < width; ++k) weights_[static_cast<size_t>(r) * rowBytes + k] = matrix.at(r, k);

  for (int r = 0; r < height; ++r) {
    int first = 0, end = 0;
    if (options.randomSpans != nullptr) {
      // Both bounds are inclusive, so a span can reach the row's end, and two equal draws make it
      // empty.
      std::uniform_int_distribution<int> column(0, width);
      first = column(*options.randomSpans);
      end = column(*options.randomSpans);
      if (first > end) std::swap(first, end);
    } else if (options.wideSpans) {
      end = width;
    } else {
      int k = 0;
      while (k < width && matrix.at(r, k) == 0) ++k;
      if (k < width) {
        first = k;
        end = width;
        while (matrix.at(r, end - 1) == 0) --end;
      }
    }
    spans_.push_back(first);
    spans_.push_back(end);

    // w(r, k) inside the span, 0 outside (and at columns -1 and width).
    auto w = [&](int k) -> int { return (k >= first && k < end) ? matrix.at(r, k) : 0; };
    std::vector<std::pair<int16_t, int16_t>> entries;
    // Moving a row's window one pixel right changes its weighted sum by d times the sample at j,
    // summed over the entries. Weights 0 5 5 0 give (1, -5) and (3, 5). Column `width` is included
    // to close a span that reaches the row's end, and the differences of a row add up to 0.
    for (int j = 0; j <= width; ++j) {
      const int d = w(j - 1) - w(j);
      if (d != 0) entries.emplace_back(static_cast<int16_t>(j), static_cast<int16_t>(d));
    }
    if (options.shuffle != nullptr) std::shuffle(entries.begin(), entries.end(), *options.shuffle);
    // Each row starts with its count word, followed by that many pairs; the example above is
    // stored as 2, 1, -5, 3, 5.
    differences_.push_back(entries.empty() ? options.emptyRowCount : static_cast<int16_t>(entries.size()));
    for (const auto& [j, d] : entries) {
      differences_.push_back(j);
      differences_.push_back(d);
    }
  }
  descriptor_.height = height;
  descriptor_.width = width;
  descriptor_.weightRowBytes = rowBytes;
  descriptor_.divisor = divisor;
  Point();
}

SparseKernel::SparseKernel(int32_t height, int32_t width, int32_t weightRowBytes, std::vector<uint8_t> weights,
                           uint32_t divisor, std::vector<int32_t> spans, std::vector<int16_t> differences)
    : weights_(std::move(weights)), spans_(std::move(spans)), differences_(std::move(differences)) {
  descriptor_.height = height;
  descriptor_.width = width;
  descriptor_.weightRowBytes = weightRowBytes;
  descriptor_.divisor = divisor;
  Point();
}

void SparseKernel::Point() {
  descriptor_.weights = weights_.empty() ? nullptr : weights_.data();
  descriptor_.spans = spans_.empty() ? nullptr : spans_.data();
  descriptor_.differences = differences_.empty() ? nullptr : differences_.data();
  // Bytes the routine never reads, set to something other than 0.
  std::fill(std::begin(descriptor_.notRead12), std::end(descriptor_.notRead12), uint8_t{0xA5});
  std::fill(std::begin(descriptor_.notRead28), std::end(descriptor_.notRead28), uint8_t{0xA5});
  // Only `kernel` describes this convolution; the other fields get conspicuous non-zero values.
  params_.radius = 0x5A5A5A5A;
  params_.threshold = -1;
  params_.kernel = &descriptor_;
  params_.fullPrecision = 1;
}

int SparseKernel::Entries() const {
  int entries = 0;
  size_t at = 0;
  for (int32_t r = 0; r < descriptor_.height && at < differences_.size(); ++r) {
    const int count = differences_[at++];
    // A count of 0 or below is a lone word without pairs, so only a positive count moves past 2 *
    // count more words.
    if (count > 0) {
      entries += count;
      at += 2 * static_cast<size_t>(count);
    }
  }
  return entries;
}

}  // namespace brisan_reference
