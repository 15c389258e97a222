#include "rangeblur/range_blur_float_paths.h"

namespace brisan::range_blur_float {
void DirectRowSse2(const Plan& plan, int64_t y) { DirectRowScalar(plan, y); }
void HistogramRowSse2(const Plan& plan, int64_t y) { HistogramRowScalar(plan, y); }
}  // namespace brisan::range_blur_float
