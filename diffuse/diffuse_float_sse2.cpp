// The diffusion step with SSE2: four pixels a vector.
#include "diffuse/diffuse_vector_step.h"
#include "diffuse/sse2_floats.h"

namespace brisan::diffuse {

void StepSse2(const StepPlanes& p) { VectorStep<Sse2Floats>(p); }

}  // namespace brisan::diffuse
