// A stand-in module for the tool's tests: a library with the real module's
// entry point that installs, in the same six `filt` slots, plain routines
// whose every output depends on every input the real routine's window
// covers, and on its position in the window. The tool's tiling, margins,
// value mapping and kernel record are checked against it through the same
// slots, whatever state the real routines are in.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convolve/convolve16.h"
#include "host/host_records.h"
#include "host/host_slots.h"

namespace {

using brisan::RoutineParams;

// Window checksum: sum of value x (raster position + 1) over the window.
template <typename T>
uint64_t WindowSum(const T* source, int64_t stride, int y, int x, int r) {
  // Positions run row by row from the top left, starting at 1 so that the first sample counts too.
  // With r = 1 the nine samples weigh 1 to 9 and the centre 5; a window filled with 2 sums to 2 x
  // 45 = 90.
  uint64_t sum = 0, position = 1;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) sum += uint64_t(source[(y + dy) * stride + x + dx]) * position++;
  return sum;
}

// Set by PluginMain on each start that gets past its selector test, and read by ProbeMedian8 on
// each call.
bool crashMedian8 = false;

// `source` points at the first pixel to compute, so `radius` samples must be readable before and
// after it in both directions. The remainder keeps results in 0 to 250: a sum of 90 stays 90, a
// sum of 252 becomes 1.
void ProbeMedian8(const uint8_t* source, uint8_t* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                  int32_t destinationRowBytes, const RoutineParams* params) {
  // Raised when the routine is called, not at startup, so the module still loads and reports
  // success first.
  if (crashMedian8) std::raise(SIGSEGV);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      destination[int64_t(y) * destinationRowBytes + x] =
          uint8_t(WindowSum(source, sourceRowBytes, y, x, params->radius) % 251);
}

// Row strides arrive in bytes; halving them gives strides in 16-bit samples. Results stay in 0 to
// 32768.
void ProbeMedian16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                   int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      destination[int64_t(y) * (destinationRowBytes >> 1) + x] =
          uint16_t(WindowSum(source, sourceRowBytes >> 1, y, x, params->radius) % 32769);
}

// Also reads the weight table around each centre, and `fullPrecision`.
void ProbeRangeBlur16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                      int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  const int64_t stride = sourceRowBytes >> 1;
  const int r = params->radius;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      // The difference from the centre is signed, so `rangeWeights` must point at the entry for
      // difference 0, with entries on both sides of it.
      const int centre = source[y * stride + x];
      double weights = 0.0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) weights += params->rangeWeights[centre - source[(y + dy) * stride + x + dx]];
      // Scaling by 64 before the cut to an integer lets fractions of a weight show: a weight total
      // of 2.5 adds 160. A `fullPrecision` of 1 shifts the sum by 7.
      const uint64_t sum = WindowSum(source, stride, y, x, r) + uint64_t(weights * 64.0) + params->fullPrecision * 7;
      destination[int64_t(y) * (destinationRowBytes >> 1) + x] = uint16_t(sum % 32769);
    }
}

void ProbeRangeBlurFloat(const float* source, float* destination, int32_t rows, int32_t columns,
                         int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  const int64_t stride = sourceRowBytes >> 2;
  const int r = params->radius;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      double sum = 0.0, position = 1.0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) sum += source[(y + dy) * stride + x + dx] * position++;
      // After the loops `position` is one more than the sample count, so the divisor is the sum of
      // all positions: for r = 1 it is 9 x 10 / 2 = 45. A constant plane therefore gives back its
      // own value, plus the threshold's share.
      destination[int64_t(y) * (destinationRowBytes >> 2) + x] =
          float(sum / ((position - 1.0) * position / 2.0) + double(params->threshold) / 1024.0);
    }
}

// The convolution straight from the weights; all 0xFFFF when the spans or
// the difference list do not match the weights.
bool DescriptorConsistent(const brisan::KernelDescriptor& k) {
  // For each row the list holds a count, then that many pairs of column and change, where the
  // change at j is weight(j - 1) - weight(j). A row 1 2 1 with span 0 to 3 is stored as 4, then
  // (0, -1), (1, -1), (2, 1), (3, 1).
  const int16_t* list = k.differences;
  for (int r = 0; r < k.height; ++r) {
    const int first = k.spans[2 * r], end = k.spans[2 * r + 1];
    // Reads as zero outside the span, so the loop below fails on a nonzero weight that the span
    // leaves out.
    auto weight = [&](int c) { return c >= first && c < end ? int(k.weights[r * k.weightRowBytes + c]) : 0; };
    for (int c = 0; c < k.width; ++c)
      if (weight(c) != k.weights[r * k.weightRowBytes + c]) return false;
    // One entry more than the columns, because the step back to zero after the last column counts
    // as a change.
    std::vector<int> change(k.width + 1, 0);
    const int count = *list++;
    for (int i = 0; i < count; ++i, list += 2) {
      // The range test comes first because it guards the index into `change`. Repeated columns and
      // zero changes are refused, but the order of the pairs is free.
      if (list[0] < 0 || list[0] > k.width || change[list[0]] != 0 || list[1] == 0) return false;
      change[list[0]] = list[1];
    }
    // Columns without a pair still hold 0 here, so a change missing from the list is found as
    // well.
    for (int j = 0; j <= k.width; ++j)
      if (change[j] != weight(j - 1) - weight(j)) return false;
  }
  return true;
}

void ProbeConvolve16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                     int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  const brisan::KernelDescriptor& k = *params->kernel;
  const bool consistent = DescriptorConsistent(k);
  const int64_t stride = sourceRowBytes >> 1;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      // Starting at half the divisor makes the integer division round to nearest: with divisor 16,
      // a weighted sum of 23 gives 1 and 24 gives 2.
      uint64_t sum = k.divisor >> 1;
      for (int r = 0; r < k.height; ++r)
        for (int c = 0; c < k.width; ++c)
          sum += uint64_t(k.weights[r * k.weightRowBytes + c]) *
                 source[(y - (k.height >> 1) + r) * stride + x - (k.width >> 1) + c];
      // The divisor is tested before the division, so a zero divisor also yields 0xFFFF.
      destination[int64_t(y) * (destinationRowBytes >> 1) + x] =
          consistent && k.divisor != 0 ? uint16_t(sum / k.divisor) : 0xFFFF;
    }
}

// The diffusion step, pixel by pixel, in single precision.
void ProbeDiffuseFloat(float* const* buffers, const float* target, const float* verticalCoeff,
                       const float* horizontalCoeff, const float* mixedCoeff, int32_t rows, int32_t columns,
                       int32_t rowStride, int32_t iterations, double timeStep, double fidelity, int32_t* state) {
  const float dt = float(timeStep), lambda = float(fidelity);
  for (int step = 0; step < iterations; ++step) {
    // `*state` names the buffer with the newest values and flips on each step; from 0, three steps
    // end with the result in buffers[1]. Border pixels are read but not written, so the caller
    // must fill them in both buffers.
    const int s = *state, t = 1 - s;
    *state = t;
    const float* u = buffers[s];
    float* out = buffers[t];
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) {
        const int64_t i = int64_t(y) * rowStride + x;
        const float c = u[i], d = c + c;
        const float h = (u[i + 1] + u[i - 1]) - d;
        const float m = ((u[i + rowStride + 1] + u[i - rowStride - 1]) - u[i + rowStride - 1]) - u[i - rowStride + 1];
        const float v = (u[i + rowStride] + u[i - rowStride]) - d;
        // The grouping matters: single-precision sums round after each operation, so regrouping
        // the terms can change the last bits.
        float g = (h * horizontalCoeff[i]) - ((m * 0.5f) * mixedCoeff[i]);
        g = g + (v * verticalCoeff[i]);
        g = g + ((target[i] - c) * lambda);
        out[i] = (g * dt) + c;
      }
  }
}

template <typename Fn>
void* Slot(Fn* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

// Selectors other than 1 do nothing and report 0. The first suite with the `filt` key is filled;
// without one the result is -1.
extern "C" __attribute__((visibility("default"))) void PluginMain(int16_t selector, brisan::SuiteList* suites,
                                                                   intptr_t, int16_t* result) {
  *result = 0;
  if (selector != 1) return;
  // Tests of the tool's own failure handling ask for a broken startup.
  const char* startup = std::getenv("BRISAN_PROBE_STARTUP");
  const std::string broken = startup ? startup : "";
  crashMedian8 = broken == "crash-median8";
  if (broken == "fail") {
    *result = -1;
    return;
  }
  for (int i = 0; i < suites->count; ++i) {
    if (suites->entries[i].key != brisan::suite::kFilt) continue;
    void** slots = suites->entries[i].table->slots;
    namespace f = brisan::filt_slot;
    // Leaving this slot alone keeps whatever the table already held there, while the other five
    // are still replaced.
    if (broken != "leave-median8") slots[f::kMedian8] = Slot(&ProbeMedian8);
    slots[f::kMedian16] = Slot(&ProbeMedian16);
    slots[f::kRangeBlur16] = Slot(&ProbeRangeBlur16);
    slots[f::kRangeBlurFloat] = Slot(&ProbeRangeBlurFloat);
    slots[f::kConvolve16] = Slot(&ProbeConvolve16);
    slots[f::kDiffuseFloat] = Slot(&ProbeDiffuseFloat);
    return;
  }
  *result = -1;
}
