// Kernels as the user writes them: a matrix of integer weights 0 to 255,
// rows separated by ';' and weights by spaces or commas ("1 2 1; 2 4 2;
// 1 2 1"), or a named shape of side N: box:N (all 1), disc:N (1 inside the
// disc of diameter N), gauss:N (a bell of sigma N/5 with its centre at 255).
// The kernel record the routine reads (spans and difference list) is built
// from the matrix by the project's kernel builder, tests/reference/sparse_kernel.h.
#pragma once

#include <string>

#include "tests/reference/sparse_kernel.h"

namespace brisan_tool {

constexpr int kMaxNamedKernelSide = 255;
constexpr int kMaxMatrixKernelSide = 255;

using brisan_reference::SparseKernel;
using brisan_reference::WeightMatrix;

// Throws UsageError with a message saying what is wrong with `spec`.
WeightMatrix ParseKernelSpec(const std::string& spec);

}  // namespace brisan_tool
