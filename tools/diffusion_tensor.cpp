#include "tools/diffusion_tensor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "tools/parallel.h"

namespace brisan_tool {

namespace {

std::vector<double> GaussianTaps(double sigma) {
  const int reach = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
  std::vector<double> taps(2 * reach + 1);
  double sum = 0.0;
  for (int i = -reach; i <= reach; ++i) sum += taps[i + reach] = std::exp(-(i * i) / (2.0 * sigma * sigma));
  for (double& tap : taps) tap /= sum;
  return taps;
}

// Splits rows into blocks for the worker threads; every row's result is
// computed the same way whatever the split.
void ForRows(int height, int threads, const std::function<void(int)>& row) {
  const int blocks = std::min(height, threads * 4);
  ParallelFor(size_t(blocks), threads, [&](size_t block) {
    const int y0 = int(int64_t(height) * int64_t(block) / blocks);
    const int y1 = int(int64_t(height) * int64_t(block + 1) / blocks);
    for (int y = y0; y < y1; ++y) row(y);
  });
}

// A plane of doubles left uninitialised when made, so that the worker
// threads that fill it are the first to touch its pages.
struct Field {
  std::unique_ptr<double[]> data;
  size_t size = 0;
  explicit Field(size_t n = 0) : data(new double[n]), size(n) {}
  double* Row(int y, int width) const { return data.get() + size_t(y) * size_t(width); }
  double& operator[](size_t i) const { return data[i]; }
  static Field Copy(const std::vector<double>& plane) {
    Field field(plane.size());
    std::copy(plane.begin(), plane.end(), field.data.get());
    return field;
  }
};

// Separable Gaussian, edges replicated: along rows, then down columns.
Field Smooth(const Field& plane, int width, int height, double sigma, int threads) {
  if (sigma <= 0.0) {
    Field copy(plane.size);
    std::copy_n(plane.data.get(), plane.size, copy.data.get());
    return copy;
  }
  const std::vector<double> taps = GaussianTaps(sigma);
  const int reach = static_cast<int>(taps.size() / 2);
  Field across(plane.size), result(plane.size);
  ForRows(height, threads, [&](int y) {
    const double* in = plane.Row(y, width);
    double* out = across.Row(y, width);
    for (int x = 0; x < width; ++x) {
      double sum = 0.0;
      if (x >= reach && x + reach < width) {
        for (int i = -reach; i <= reach; ++i) sum += taps[i + reach] * in[x + i];
      } else {
        for (int i = -reach; i <= reach; ++i) sum += taps[i + reach] * in[std::clamp(x + i, 0, width - 1)];
      }
      out[x] = sum;
    }
  });
  ForRows(height, threads, [&](int y) {
    double* out = result.Row(y, width);
    std::fill_n(out, width, 0.0);
    for (int i = -reach; i <= reach; ++i) {
      const double tap = taps[i + reach];
      const double* in = across.Row(std::clamp(y + i, 0, height - 1), width);
      for (int x = 0; x < width; ++x) out[x] += tap * in[x];
    }
  });
  return result;
}

}  // namespace

std::vector<double> GaussianSmooth(const std::vector<double>& plane, int width, int height, double sigma, int threads) {
  if (sigma <= 0.0) return plane;
  const Field in = Field::Copy(plane);
  const Field out = Smooth(in, width, height, sigma, threads);
  return std::vector<double>(out.data.get(), out.data.get() + out.size);
}

DiffusionCoefficients ComputeDiffusionCoefficients(const std::vector<const float*>& planes, int width, int height,
                                                   const TensorSettings& settings, int threads) {
  if (planes.empty()) throw std::invalid_argument("no planes");
  const size_t pixels = size_t(width) * size_t(height);
  Field j11(pixels), j12(pixels), j22(pixels);
  for (size_t c = 0; c < planes.size(); ++c) {
    Field values(pixels);
    // Non-finite samples would spread over the whole tensor; count them as 0.
    ForRows(height, threads, [&](int y) {
      const float* in = planes[c] + size_t(y) * width;
      double* out = values.Row(y, width);
      for (int x = 0; x < width; ++x) out[x] = std::isfinite(in[x]) ? double(in[x]) : 0.0;
    });
    const Field smooth = Smooth(values, width, height, settings.sigma, threads);
    ForRows(height, threads, [&](int y) {
      const double* up = smooth.Row(std::max(y - 1, 0), width);
      const double* row = smooth.Row(y, width);
      const double* down = smooth.Row(std::min(y + 1, height - 1), width);
      double *a = j11.Row(y, width), *b = j12.Row(y, width), *d = j22.Row(y, width);
      for (int x = 0; x < width; ++x) {
        const double gx = (row[std::min(x + 1, width - 1)] - row[std::max(x - 1, 0)]) * 0.5;
        const double gy = (down[x] - up[x]) * 0.5;
        if (c == 0) a[x] = b[x] = d[x] = 0.0;
        a[x] += gx * gx;
        b[x] += gx * gy;
        d[x] += gy * gy;
      }
    });
  }
  j11 = Smooth(j11, width, height, settings.rho, threads);
  j12 = Smooth(j12, width, height, settings.rho, threads);
  j22 = Smooth(j22, width, height, settings.rho, threads);

  DiffusionCoefficients coefficients;
  coefficients.horizontal.resize(pixels);
  coefficients.mixed.resize(pixels);
  coefficients.vertical.resize(pixels);
  const double k2 = settings.contrast * settings.contrast;
  ForRows(height, threads, [&](int y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      const double a11 = j11[i], a12 = j12[i], a22 = j22[i];
      const double root = std::sqrt((a11 - a22) * (a11 - a22) + 4.0 * a12 * a12);
      const double mu1 = 0.5 * (a11 + a22 + root), mu2 = 0.5 * (a11 + a22 - root);
      // e1, the eigenvector of mu1; any direction when the tensor is isotropic.
      double ex = 2.0 * a12, ey = a22 - a11 + root;
      double length = std::hypot(ex, ey);
      if (length < 1e-300) {
        ex = a11 >= a22 ? 1.0 : 0.0;
        ey = a11 >= a22 ? 0.0 : 1.0;
        length = 1.0;
      }
      ex /= length;
      ey /= length;
      // Weickert's edge-stopping function: about 1 below mu1 = k^2, falling
      // to a few percent by mu1 = 3 k^2 (3.31488 makes the flux peak at k).
      const double edge = mu1 / k2;
      const double across = edge <= 0.0 ? 1.0 : 1.0 - std::exp(-3.31488 / (edge * edge * edge * edge));
      const double coherence = (mu1 - mu2) / k2;
      const double along = across + (1.0 - across) * (1.0 - std::exp(-coherence * coherence));
      // D = across e1 e1^T + along e2 e2^T, e2 = (-ey, ex).
      const double dxx = across * ex * ex + along * ey * ey;
      const double dyy = across * ey * ey + along * ex * ex;
      const double dxy = (across - along) * ex * ey;
      coefficients.horizontal[i] = static_cast<float>(dxx);
      coefficients.vertical[i] = static_cast<float>(dyy);
      coefficients.mixed[i] = static_cast<float>(-dxy);
    }
  });
  return coefficients;
}

}  // namespace brisan_tool
