// Builds the host's kernel record for Convolve16 from a weight matrix: the
// weights, a span per kernel row and the difference list that goes with them.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "convolve/convolve16.h"
#include "host/host_records.h"

namespace brisan_reference {

// A height x width weight matrix, row-major.
struct WeightMatrix {
  int32_t height = 0;
  int32_t width = 0;
  std::vector<uint8_t> weights;

  uint8_t& at(int r, int k) { return weights[static_cast<size_t>(r) * width + k]; }
  uint8_t at(int r, int k) const { return weights[static_cast<size_t>(r) * width + k]; }
  uint64_t Sum() const;
};

WeightMatrix BoxWeights(int height, int width, uint8_t weight);
// Weight `weight` where (r - c)^2 + (k - c)^2 <= (diameter / 2)^2 with c the
// centre, 0 elsewhere.
WeightMatrix DiscWeights(int diameter, uint8_t weight);
// A separable bell of byte weights, peak 255 at the centre.
WeightMatrix GaussianLikeWeights(int size);

struct KernelOptions {
  // Spans: the columns from the first to the last non-zero weight of each row
  // (an empty span at column 0 for a row without one), unless wideSpans: then
  // every span runs over the whole row.
  bool wideSpans = false;
  // Random spans, each a part of its row (possibly empty); weights outside
  // a span stay in the matrix and must count as 0.
  std::mt19937* randomSpans = nullptr;
  // Entries of each row in random order instead of column order.
  std::mt19937* shuffle = nullptr;
  // The count word of a row without entries (0 or below).
  int16_t emptyRowCount = 0;
  // Extra bytes after each weight row, filled with `rowPaddingValue`.
  int32_t rowPadding = 0;
  uint8_t rowPaddingValue = 0;
};

// A KernelDescriptor and the storage it points to, with a RoutineParams that
// points to the descriptor. Not copyable or movable: the records point into
// the object.
class SparseKernel {
 public:
  SparseKernel(const WeightMatrix& matrix, uint32_t divisor, const KernelOptions& options = {});
  // A kernel given in parts; the descriptor points to copies of them.
  SparseKernel(int32_t height, int32_t width, int32_t weightRowBytes, std::vector<uint8_t> weights, uint32_t divisor,
               std::vector<int32_t> spans, std::vector<int16_t> differences);
  SparseKernel(const SparseKernel&) = delete;
  SparseKernel& operator=(const SparseKernel&) = delete;

  const brisan::KernelDescriptor& descriptor() const { return descriptor_; }
  brisan::KernelDescriptor& descriptor() { return descriptor_; }
  const brisan::RoutineParams* params() const { return &params_; }
  const std::vector<int16_t>& differences() const { return differences_; }
  // Number of difference-list entries (each costs one multiply-add a pixel).
  int Entries() const;

 private:
  void Point();

  std::vector<uint8_t> weights_;
  std::vector<int32_t> spans_;
  std::vector<int16_t> differences_;
  brisan::KernelDescriptor descriptor_{};
  brisan::RoutineParams params_{};
};

}  // namespace brisan_reference
