/*
 * Computes a range-weighted blur in plain doubles, one destination pixel after another. Radii
 * below 15 visit the whole window for every pixel; from 15 on, each row carries a 2048-bin
 * histogram that slides along with the window, and Sweep turns its counts into weighted sum over
 * weight. Counting and sweeping must use the same `low` and scale, so a value leaves the bin it
 * entered until the next rebuild moves the span.
 */
#include "tests/reference/range_blur_float_reference.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace brisan_reference {

namespace {

// The bin a value belongs to, or -1: the product truncated toward zero to a
// 32-bit integer, where only 0 to 2047 exist and a product that is not a
// number or does not fit in 32 bits belongs to no bin.
int BinOf(double value, double low, double scale) {
  // With threshold 102, t is 1 and the scale 256: for low = 6 the value 10 gives bin 1024, and 14
  // gives 2048, which has no bin. A product of -0.5 truncates to 0 and so lands in bin 0.
  const double product = (value - low) * scale;
  // The test is negated so that a product that is not a number fails it too; the cast below is
  // defined only for values that fit.
  if (!(product > -2147483649.0 && product < 2147483648.0)) return -1;
  const int32_t index = static_cast<int32_t>(product);
  return (index >= 0 && index <= 2047) ? index : -1;
}

// Truncation to 32 bits for the sweep bounds; false when it does not fit.
bool Truncate32(double product, int64_t* index) {
  if (!(product > -2147483649.0 && product < 2147483648.0)) return false;
  *index = static_cast<int32_t>(product);
  return true;
}

void CountUp(float* bins, int bin) {
  if (bin >= 0) bins[bin] = static_cast<float>(static_cast<double>(bins[bin]) + 1.0);
}

void CountDown(float* bins, int bin) {
  if (bin >= 0) bins[bin] = static_cast<float>(static_cast<double>(bins[bin]) - 1.0);
}

// V / W of one pixel: the bins from (c - T) to (c + T), in pairs.
double Sweep(const float* bins, double c, double low, double t) {
  const double inverseT = 1.0 / t;
  const double scale = 2048.0 / ((t + t) * 4.0);
  const double binWidth = 1.0 / scale;
  const double halfBin = binWidth / 2.0;
  const double twoBins = binWidth + binWidth;
  double sumW = 0, sumV = 0;
  int64_t first = 0, last = 0;
  // With t = 1, c = 10 and low = 6, first is 768 and last 1280: 513 bins, taken as 256 pairs and
  // one single bin.
  if (Truncate32(((c - t) - low) * scale, &first) && Truncate32(((c + t) - low) * scale, &last)) {
    if (first < 0) first = 0;
    if (last > 2047) last = 2047;
    double g = (static_cast<double>(first) * binWidth + low) + halfBin;
    int64_t i = first;
    // The centre g advances by repeated addition and each pair is summed before it joins the
    // totals. Both orders decide the rounding, so regrouping them changes the result's last bits.
    for (; i + 1 <= last; i += 2) {
      const double e0 = (1.0 - std::fabs(c - g) * inverseT) * static_cast<double>(bins[i]);
      const double e1 = (1.0 - std::fabs(c - (g + binWidth)) * inverseT) * static_cast<double>(bins[i + 1]);
      // The centre of an outermost bin can lie further than t from c; its negative weight counts
      // as 0.
      const double a = e0 > 0 ? e0 : 0.0;
      const double b = e1 > 0 ? e1 : 0.0;
      sumW += (a + b);
      sumV += (a * g + (g + binWidth) * b);
      g += twoBins;
    }
    if (i == last) {
      const double e = (1.0 - std::fabs(c - g) * inverseT) * static_cast<double>(bins[i]);
      if (e > 0) {
        sumW += e;
        sumV += e * g;
      }
    }
  }
  return sumV / sumW;
}

}  // namespace

double RangeBlurFloatSweepReference(const float* bins, double c, double low, int64_t threshold) {
  return Sweep(bins, c, low, (static_cast<double>(threshold) * 2.5) / 255);
}

void RangeBlurFloatReference(const float* source, float* destination, int32_t rows, int32_t columns,
                             int32_t sourceRowBytes, int32_t destinationRowBytes, int32_t radius, int64_t threshold) {
  const double t = (static_cast<double>(threshold) * 2.5) / 255.0;
  if (radius == 0) {
    for (int64_t y = 0; y < rows; ++y)
      if (columns > 0)
        std::memcpy(reinterpret_cast<char*>(destination) + y * destinationRowBytes,
                    reinterpret_cast<const char*>(source) + y * sourceRowBytes, size_t(columns) * 4);
    return;
  }
  const ptrdiff_t sourceStride = sourceRowBytes >> 2;
  const ptrdiff_t destinationStride = destinationRowBytes >> 2;
  const double inverseT = 1.0 / t;
  const int64_t r = radius;
  auto at = [&](int64_t y, int64_t x) { return static_cast<double>(source[y * sourceStride + x]); };

  if (r < 0 || !(t > 0)) {
    for (int64_t y = 0; y < rows; ++y)
      for (int64_t x = 0; x < columns; ++x)
        destination[y * destinationStride + x] = std::numeric_limits<float>::quiet_NaN();
    return;
  }

  if (r < 15) {
    for (int64_t y = 0; y < rows; ++y) {
      for (int64_t x = 0; x < columns; ++x) {
        const double c = at(y, x);
        double sumW = 0, sumV = 0;
        for (int64_t wy = y - r; wy <= y + r; ++wy) {
          for (int64_t wx = x - r; wx <= x + r; ++wx) {
            const double v = at(wy, wx);
            // The centre pixel weighs 1, so a finite centre never divides by 0. A neighbour that
            // is not a number fails w > 0 and is left out.
            const double w = 1.0 - std::fabs(c - v) * inverseT;
            if (w > 0) {
              sumW += w;
              sumV += w * v;
            }
          }
        }
        destination[y * destinationStride + x] = static_cast<float>(sumV / sumW);
      }
    }
    return;
  }

  const double scale = 2048.0 / ((t + t) * 4.0);
  // Left unset here: x == 0 forces a rebuild, which clears the bins before their first use in each
  // row.
  float bins[2048];
  for (int64_t y = 0; y < rows; ++y) {
    double low = 0, high = 0;
    for (int64_t x = 0; x < columns; ++x) {
      const double c = at(y, x);
      // A span built around a value that is not a number is replaced as soon
      // as a centre is a number.
      const bool rebuild = x == 0 || low > c - t || c + t > high || (std::isnan(low) && !std::isnan(c));
      if (rebuild) {
        low = c - t * 4.0;
        high = t * 4.0 + c;
        for (float& count : bins) count = 0;
        for (int64_t wy = y - r; wy <= y + r; ++wy)
          for (int64_t wx = x - r; wx <= x + r; ++wx) CountUp(bins, BinOf(at(wy, wx), low, scale));
      }
      const double quotient = Sweep(bins, c, low, t);
      destination[y * destinationStride + x] = static_cast<float>(quotient);
      // The entering column is x + r + 1. After the last pixel it would lie outside the margin of
      // r columns, so the slide is skipped there.
      if (x + 1 < columns) {
        for (int64_t wy = y - r; wy <= y + r; ++wy) {
          CountUp(bins, BinOf(at(wy, x + r + 1), low, scale));
          CountDown(bins, BinOf(at(wy, x - r), low, scale));
        }
      }
    }
  }
}

}  // namespace brisan_reference
