#include "rangeblur/range_blur_float.h"

namespace brisan {
void RangeBlurFloat(const float*, float*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
}  // namespace brisan
