#include "rangeblur/range_blur16_internal.h"

namespace brisan::range_blur16 {

void DirectSse2(const Job& job) { DirectScalar(job); }
void HistogramSse2(const Job& job) { HistogramScalar(job); }

}  // namespace brisan::range_blur16
