// The host's description of a Convolve16 kernel. Apart from the routine's
// declaration, so that the files compiled with AVX2 include no header that
// defines functions of external linkage (the host's records do).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisan {

// The host's kernel record; only its first 48 bytes are read.
struct KernelDescriptor {
  int32_t height;
  int32_t width;
  int32_t weightRowBytes;
  uint8_t notRead12[4];
  const uint8_t* weights;
  uint32_t divisor;
  uint8_t notRead28[4];
  const int32_t* spans;        // (first, end) per kernel row
  const int16_t* differences;  // per kernel row: count, then (column, change) pairs
};

static_assert(offsetof(KernelDescriptor, height) == 0);
static_assert(offsetof(KernelDescriptor, width) == 4);
static_assert(offsetof(KernelDescriptor, weightRowBytes) == 8);
static_assert(offsetof(KernelDescriptor, weights) == 16);
static_assert(offsetof(KernelDescriptor, divisor) == 24);
static_assert(offsetof(KernelDescriptor, spans) == 32);
static_assert(offsetof(KernelDescriptor, differences) == 40);
static_assert(sizeof(KernelDescriptor) == 48);

}  // namespace brisan
