// Kernels as the user writes them: a matrix of integer weights 0 to 255,
// rows separated by ';' and weights by spaces or commas ("1 2 1; 2 4 2;
// 1 2 1"), or a named shape of side N: box:N (all 1), disc:N (1 inside the
// disc of diameter N), gauss:N (a Gaussian of sigma N/6 with its centre at
// 255).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisan_tool {

constexpr int kMaxNamedKernelSide = 255;
constexpr int kMaxMatrixKernelSide = 255;

struct KernelMatrix {
  int height = 0;
  int width = 0;
  std::vector<uint8_t> weights;  // row after row
};

// Throws UsageError with a message saying what is wrong with `spec`.
KernelMatrix ParseKernelSpec(const std::string& spec);

}  // namespace brisan_tool
