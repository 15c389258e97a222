#include "rangeblur/range_blur16.h"

namespace brisan {
void RangeBlur16(const uint16_t*, uint16_t*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
}  // namespace brisan
