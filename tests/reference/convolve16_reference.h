// Plain versions of Convolve16, for tests and benchmarks.
#pragma once

#include <cstdint>

#include "convolve/convolve16.h"

namespace brisan_reference {

// Convolve16 step by step, scalar: strips of at most 512 columns, for each
// row a first-pixel sum over the spans (weights four at a time, zero words
// skipped), the change loop over the difference list (entries two at a
// time) into a 512-element accumulator, and a running sum divided by the
// divisor with the hardware divide, low 16 bits stored. A strip with an
// unusable kernel is copied whole, however many rows it has. With a usable
// kernel, negative columns or rows of 0 or less do nothing. Makes no host
// call.
void Convolve16Reference(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                         int32_t sourceRowBytes, int32_t destinationRowBytes, const brisan::KernelDescriptor& kernel);

// The convolution by its formula: every pixel summed over the kernel's whole
// area, weight (r, k) counted inside row r's span and as 0 outside it:
//   destination(y, x) = low 16 bits of (floor(divisor / 2) + sum w(r, k) *
//   S(y - height / 2 + r, x - width / 2 + k)) / divisor.
// For usable kernels; equal to Convolve16 when the difference list is
// consistent with the weights and spans.
void Convolve16Direct(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                      int32_t sourceRowBytes, int32_t destinationRowBytes, const brisan::KernelDescriptor& kernel);

}  // namespace brisan_reference
