// Convolution of a 16-bit plane with a sparse, difference-coded byte kernel.
#pragma once

#include <cstdint>

#include "convolve/kernel_descriptor.h"
#include "host/host_records.h"

namespace brisan {

void Convolve16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params);

}  // namespace brisan
