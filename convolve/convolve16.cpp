#include "convolve/convolve16.h"

namespace brisan {
void Convolve16(const uint16_t*, uint16_t*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
}  // namespace brisan
