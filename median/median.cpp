/*
 * Empty bodies for Median8 and Median8Wide: a call returns at once, leaving the destination
 * unchanged.
 */
#include "median/median.h"

namespace brisan {
void Median8(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
void Median8Wide(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t, const RoutineParams*) {}
}  // namespace brisan
