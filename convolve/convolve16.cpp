#include "convolve/convolve16.h"

#include <cstring>

#include "convolve/convolve16_internal.h"
#include "cpu/code_path.h"
#include "host/host_services.h"
#include "host/plane.h"

namespace brisan {

namespace convolve16 {

namespace {

// Additions modulo 2^64: the accumulator's elements and the running sum wrap
// rather than overflow, whatever difference list the host hands over.
inline void AddWrapping(int64_t& element, int64_t change) {
  element = static_cast<int64_t>(static_cast<uint64_t>(element) + static_cast<uint64_t>(change));
}

int CeilLog2(uint32_t value) {
  int bits = 0;
  while (bits < 32 && (uint64_t{1} << bits) < value) ++bits;
  return bits;
}

}  // namespace

Divider MakeDivider(uint32_t divisor) {
  const int l = CeilLog2(divisor);
  // (2^l - divisor) < divisor, so both quotients fit their widths.
  const uint64_t excess = (uint64_t{1} << l) - divisor;
  // floor(excess * 2^64 / divisor) by two 64-bit divisions of 32 bits each.
  const uint64_t high = (excess << 32) / divisor;
  const uint64_t low = (((excess << 32) % divisor) << 32) / divisor;
  Divider divider;
  divider.magic64 = ((high << 32) | low) + 1;
  divider.magic32 = static_cast<uint32_t>(high) + 1;
  divider.shift1 = l < 1 ? l : 1;
  divider.shift2 = l > 1 ? l - 1 : 0;
  return divider;
}

BoundedDivider MakeBoundedDivider(uint32_t divisor, uint64_t bound) {
  if (bound > 0xFFFFFFFFull) return {0, 0};
  for (uint32_t shift = 32; shift < 64; ++shift) {
    const uint64_t power = uint64_t{1} << shift;
    const uint64_t magic = power / divisor + (power % divisor != 0);
    if (magic > 0xFFFFFFFFull) break;  // grows with the shift
    // Both factors are below 2^32.
    const uint64_t excess = magic * divisor - power;
    if (excess * bound < power) return {static_cast<uint32_t>(magic), shift};
  }
  return {0, 0};
}

uint64_t FirstPixelSum(const KernelDescriptor& kernel, const uint16_t* window, ptrdiff_t sourceStride) {
  uint64_t sum = kernel.divisor >> 1;
  for (int32_t r = 0; r < kernel.height; ++r) {
    const int64_t first = kernel.spans[2 * int64_t{r}];
    const int64_t end = kernel.spans[2 * int64_t{r} + 1];
    const uint8_t* weights = kernel.weights + int64_t{r} * kernel.weightRowBytes;
    const uint16_t* pixels = window + r * sourceStride;
    int64_t k = first;
    // Four weights at a time; a word of four zero weights costs no pixel.
    for (; k + 4 <= end; k += 4) {
      uint32_t word;
      std::memcpy(&word, weights + k, sizeof word);
      if (word == 0) continue;
      sum += uint64_t{weights[k]} * pixels[k] + uint64_t{weights[k + 1]} * pixels[k + 1] +
             uint64_t{weights[k + 2]} * pixels[k + 2] + uint64_t{weights[k + 3]} * pixels[k + 3];
    }
    for (; k < end; ++k) sum += uint64_t{weights[k]} * pixels[k];
  }
  return sum;
}

bool RunningSumsFit32Bits(const KernelDescriptor& kernel, uint64_t& bound) {
  if (kernel.width <= 0 || kernel.height <= 0 || kernel.width > kMaxWidthFor32Bits) return false;
  // With every pixel at most 65535, a weight sum above this exceeds 2^32.
  constexpr uint64_t kMaxWeightSum = 0xFFFFFFFFull / 65535;
  uint64_t weightSum = 0;
  const int16_t* list = kernel.differences;
  for (int32_t r = 0; r < kernel.height; ++r) {
    const int32_t first = kernel.spans[2 * int64_t{r}];
    const int32_t end = kernel.spans[2 * int64_t{r} + 1];
    if (first < 0 || first > end || end > kernel.width) return false;
    const uint8_t* weights = kernel.weights + int64_t{r} * kernel.weightRowBytes;
    // w(r, k): the weight inside the span, 0 elsewhere.
    auto w = [&](int32_t k) -> int32_t { return k >= first && k < end ? weights[k] : 0; };
    int32_t changes = 0;
    for (int32_t k = first; k < end; ++k) weightSum += weights[k];
    if (weightSum > kMaxWeightSum) return false;
    for (int32_t j = first; j <= end; ++j) changes += w(j - 1) != w(j);

    // The row's entries must be exactly its changes: as many, each one of
    // them, none twice.
    const int32_t count = *list++;
    if ((count > 0 ? count : 0) != changes) return false;
    uint64_t seen[(kMaxWidthFor32Bits + 1 + 63) / 64] = {};
    for (int32_t entry = 0; entry < changes; ++entry, list += 2) {
      const int32_t j = list[0], d = list[1];
      if (j < 0 || j > kernel.width || d == 0 || d != w(j - 1) - w(j)) return false;
      uint64_t& word = seen[j >> 6];
      const uint64_t bit = uint64_t{1} << (j & 63);
      if (word & bit) return false;
      word |= bit;
    }
  }
  bound = (kernel.divisor >> 1) + weightSum * 65535;
  return bound <= 0xFFFFFFFFull;
}

void AddChangesScalar(int64_t* accumulator, const uint16_t* window, ptrdiff_t sourceStride,
                      const KernelDescriptor& kernel, int32_t columns) {
  const int16_t* list = kernel.differences;
  for (int32_t r = 0; r < kernel.height; ++r) {
    const int32_t count = *list++;
    if (count <= 0) continue;
    const uint16_t* row = window + r * sourceStride;
    int32_t entry = 0;
    // Two entries at a time, then the odd one.
    for (; entry + 2 <= count; entry += 2, list += 4) {
      const int64_t change0 = list[1], change1 = list[3];
      // Entry (j, d) adds d times window pixel (r, j + x - 1) to element x.
      const uint16_t* pixels0 = row + list[0];
      const uint16_t* pixels1 = row + list[2];
      for (int32_t x = 1; x < columns; ++x)
        AddWrapping(accumulator[x], change0 * pixels0[x - 1] + change1 * pixels1[x - 1]);
    }
    if (entry < count) {
      const int64_t change = list[1];
      const uint16_t* pixels = row + list[0];
      for (int32_t x = 1; x < columns; ++x) AddWrapping(accumulator[x], change * pixels[x - 1]);
      list += 2;
    }
  }
}

void StoreQuotientsScalar(const int64_t* accumulator, uint16_t* destination, int32_t columns,
                          const Divider& divider) {
  uint64_t running = static_cast<uint64_t>(accumulator[0]);
  for (int32_t x = 0; x < columns; ++x) {
    destination[x] = static_cast<uint16_t>(Divide(divider, running));
    if (x + 1 < columns) running += static_cast<uint64_t>(accumulator[x + 1]);
  }
}

namespace {

struct RowPasses {
  AddChangesFn addChanges;
  StoreQuotientsFn storeQuotients;
  ConvolveRow32Fn convolveRow32;  // none on the scalar path
};

RowPasses PassesForActivePath() {
  return ForActiveCodePath<RowPasses>({{&AddChangesScalar, &StoreQuotientsScalar, nullptr},
                                       {&AddChangesSse2, &StoreQuotientsSse2, &ConvolveRow32Sse2},
                                       {&AddChangesAvx2, &StoreQuotientsAvx2, &ConvolveRow32Avx2}});
}

// The routine's arguments, in one record so that the routine's calls of
// itself and of its strip pass them in registers. The row bytes stay as the
// host gave them: the rectangle copy takes them so.
struct Call {
  const uint16_t* source;
  uint16_t* destination;
  int32_t rows;
  int32_t columns;
  int32_t sourceRowBytes;
  int32_t destinationRowBytes;
  const RoutineParams* params;
};

// One strip of at most 512 columns.
void ConvolveStrip(const Call& call, const RowPasses& passes) {
  const KernelDescriptor& kernel = *call.params->kernel;
  const int32_t rows = call.rows;
  // A negative column count is served like 0 (the same host calls, with
  // counts of 0), except that not even pixel 0's window is read.
  const bool readsPixels = call.columns >= 0;
  const int32_t columns = readsPixels ? call.columns : 0;

  if (kernel.width <= 0 || kernel.height <= 0 || kernel.divisor == 0) {
    // The rectangle copy is the strip's whole effect. A strip taller than a
    // 16-bit row count is copied in pieces, so that every row is copied.
    host::CopyRectangleWhole(call.source, call.destination, rows, columns, sizeof(uint16_t), call.sourceRowBytes,
                             call.destinationRowBytes);
    return;
  }
  if (rows <= 0) return;
  int64_t accumulator[kStripColumns];
  if (!readsPixels) {
    for (int32_t y = 0; y < rows; ++y) host::Fill(accumulator, 0, 0);
    return;
  }

  const Plane<const uint16_t> source = PlaneOf(call.source, call.sourceRowBytes);
  const Plane<uint16_t> destination = PlaneOf(call.destination, call.destinationRowBytes);
  // The row functions take the window of a row as pointer and stride, not as
  // a plane: the Windows convention passes such a record through memory.
  const uint16_t* window = source.origin - (kernel.height >> 1) * source.stride - (kernel.width >> 1);
  uint16_t* out = destination.origin;

  // Rows whose running sums cannot reach 2^32 are computed modulo 2^32,
  // twice as many columns to a vector.
  uint64_t bound = 0;
  const bool rows32 =
      passes.convolveRow32 != nullptr && columns >= kMinColumnsFor32Bits && RunningSumsFit32Bits(kernel, bound);
  Row32Setup setup;
  setup.kernel = &kernel;
  setup.divider = MakeDivider(kernel.divisor);
  setup.bounded = rows32 ? MakeBoundedDivider(kernel.divisor, bound) : BoundedDivider{0, 0};

  for (int32_t y = 0; y < rows; ++y) {
    host::Fill(accumulator, static_cast<uint32_t>(columns) * sizeof(int64_t), 0);
    accumulator[0] = static_cast<int64_t>(FirstPixelSum(kernel, window, source.stride));
    if (rows32) {
      passes.convolveRow32(accumulator, window, source.stride, columns, out, setup);
    } else {
      passes.addChanges(accumulator, window, source.stride, kernel, columns);
      passes.storeQuotients(accumulator, out, columns, setup.divider);
    }
    window += source.stride;
    out += destination.stride;
  }
}

// The routine itself. Rows wider than 512 columns are cut into strips of
// 512 that leave 1 to 512 columns over, left to right, each done over all
// rows by a call of the routine itself.
void ConvolveCall(const Call& call) {
  if (call.columns > kStripColumns) {
    const int32_t fullStrips = ((call.columns - (kStripColumns + 1)) >> 9) + 1;
    for (int32_t i = 0; i < fullStrips; ++i) {
      Call strip = call;
      strip.source += int64_t{kStripColumns} * i;
      strip.destination += int64_t{kStripColumns} * i;
      strip.columns = kStripColumns;
      ConvolveCall(strip);
    }
    Call rest = call;
    rest.source += int64_t{kStripColumns} * fullStrips;
    rest.destination += int64_t{kStripColumns} * fullStrips;
    rest.columns -= kStripColumns * fullStrips;
    ConvolveStrip(rest, PassesForActivePath());
    return;
  }
  ConvolveStrip(call, PassesForActivePath());
}

}  // namespace

}  // namespace convolve16

void Convolve16(const uint16_t* source, uint16_t* destination, int32_t rows, int32_t columns,
                int32_t sourceRowBytes, int32_t destinationRowBytes, const RoutineParams* params) {
  convolve16::ConvolveCall({source, destination, rows, columns, sourceRowBytes, destinationRowBytes, params});
}

}  // namespace brisan
