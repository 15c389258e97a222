/*
 * Empty bodies for both 16-bit medians: a call returns at once and writes nothing.
 */
#include "median/median.h"

namespace brisan {
void Median16(const uint16_t*, uint16_t*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
void Median16Wide(const uint16_t*, uint16_t*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
}  // namespace brisan
