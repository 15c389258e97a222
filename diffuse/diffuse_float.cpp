#include "diffuse/diffuse_float.h"

namespace brisan {
void DiffuseFloat(float* const*, const float*, const float*, const float*, const float*, int32_t, int32_t, int32_t,
                  int32_t, double, double, int32_t*) {}
}  // namespace brisan
