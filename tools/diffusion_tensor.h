// The coefficient planes of an edge-preserving, coherence-enhancing
// diffusion, from the image's smoothed structure tensor.
//
// For each pixel: the colour planes are smoothed with a Gaussian of standard
// deviation `sigma` (the noise scale), their gradients g taken by central
// differences, and the structure tensor J = sum over planes of g g^T
// smoothed with a Gaussian of standard deviation `rho` (the scale of the
// structures). J's eigenvalues mu1 >= mu2 and unit eigenvectors e1 (across
// the structure, along the gradient) and e2 (along it) give the diffusion
// tensor D = a e1 e1^T + b e2 e2^T with
//   a = 1 - exp(-3.31488 / (mu1 / k^2)^4)             across: 1 in flat
//                                                      areas, near 0 at edges,
//   b = a + (1 - a) (1 - exp(-((mu1 - mu2) / k^2)^2))  along: 1 where the
//                                                      structure is coherent,
// k being `contrast`, a gradient in the image's units per pixel. Flat areas get
// a = b = 1 (plain smoothing), edges a small a (kept sharp), oriented
// structures b near 1 (smoothed along, strengthened).
//
// The routine's stencil weights its horizontal second difference by D_xx,
// its vertical one by D_yy and its mixed difference (which is 4 u_xy, with
// rows counted downward) by -1/2 of the mixed coefficient, so the planes are
// horizontal = D_xx, vertical = D_yy and mixed = -D_xy.
#pragma once

#include <vector>

#include "tools/tiling.h"

namespace brisan_tool {

struct TensorSettings {
  double sigma = 1.0;
  double rho = 3.0;
  double contrast = 0.05;
};

DiffusionCoefficients ComputeDiffusionCoefficients(const std::vector<const float*>& planes, int width, int height,
                                                   const TensorSettings& settings, int threads);

// A Gaussian smoothing of a plane (edges replicated), `sigma` 0 leaves it as it is.
std::vector<double> GaussianSmooth(const std::vector<double>& plane, int width, int height, double sigma, int threads);

}  // namespace brisan_tool
