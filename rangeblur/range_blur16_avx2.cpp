/*
 * Both AVX2 entry points hand their job unchanged to the scalar routines.
 */
#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {

void DirectAvx2(const Job& job) { DirectScalar(job); }
void HistogramAvx2(const Job& job) { HistogramScalar(job); }

}  // namespace brisan::range_blur16
