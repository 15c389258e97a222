/*
 * Forwards each host operation to a function pointer held in a host table. Most wrappers go
 * through Slot, which fetches the live pointer and gives it its type on each call; AcquireSuite
 * instead takes its table from the caller. CopyRectangleWhole is built on RectangleCopy and splits
 * rectangles whose counts are too large for the host's 16-bit fields.
 */
#include "host/host_services.h"

#include <algorithm>

#include "host/bound_suites.h"
#include "host/host_slots.h"

namespace brisan::host {

namespace {

// The cast checks nothing, so Fn must be the signature behind exactly this suite and slot.
template <typename Fn>
Fn Slot(BoundSuiteIndex suite, int slot) {
  return reinterpret_cast<Fn>(LiveSlot(suite, slot));
}

// The low 16 bits, as the host's 16-bit fields take them.
int16_t Cut16(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// The largest positive int16_t. One more, 32768, would reach the host as -32768.
constexpr int64_t kMaxCount16 = 32767;

}  // namespace

void RoutineStart(const void* source, void* destination, int32_t rows, int32_t columns) {
  Slot<CoreRoutineStartFn>(kCore, core_slot::kRoutineStart)(source, destination, rows, columns);
}

void StepHook() { Slot<CoreHookFn>(kCore, core_slot::kStepHook)(); }

void RowHook() { Slot<CoreHookFn>(kCore, core_slot::kRowHook)(); }

// Takes the table as an argument because suites are acquired while binding is still under way.
bool AcquireSuite(const SuiteTable* coreTable, uint32_t key, const SuiteEntry** entry) {
  auto acquire = reinterpret_cast<CoreAcquireSuiteFn>(coreTable->slots[core_slot::kAcquireSuite]);
  return acquire(kModuleTypeSignature, key, entry);
}

void BlockCopy(const void* source, void* destination, int64_t byteCount) {
  Slot<MemoBlockCopyFn>(kMemo, memo_slot::kBlockCopy)(source, destination, byteCount);
}

void RectangleCopy(const void* source, void* destination, int32_t rows, int32_t rowBytes, int32_t sourceRowBytes,
                   int32_t destinationRowBytes) {
  // Only the two counts are cut: 40000 rows would arrive as -25536 and 65537 as 1. Larger
  // rectangles have to come through CopyRectangleWhole.
  Slot<MemoRectangleCopyFn>(kMemo, memo_slot::kRectangleCopy)(source, destination, Cut16(rows), Cut16(rowBytes),
                                                              sourceRowBytes, destinationRowBytes);
}

void Fill(void* destination, uint32_t byteCount, int32_t value) {
  Slot<MemoFillFn>(kMemo, memo_slot::kFill)(destination, byteCount, value);
}

void CopyRectangleWhole(const void* source, void* destination, int32_t rows, int32_t columns, int32_t elementBytes,
                        int32_t sourceRowBytes, int32_t destinationRowBytes) {
  // Widened before multiplying: 600000000 columns of 4 bytes make 2400000000, more than int32_t
  // holds.
  const int64_t rowBytes = int64_t{columns} * elementBytes;
  // Without the pinning, -40000 rows would be cut to 25536 and the host would copy.
  if (rows <= 0 || rowBytes <= 0) {
    // Nothing to copy. The host still gets its one call; counts that do not
    // fit are pinned so that cutting them can never turn them positive.
    RectangleCopy(source, destination, static_cast<int32_t>(std::clamp<int64_t>(rows, -32768, kMaxCount16)),
                  static_cast<int32_t>(std::clamp<int64_t>(rowBytes, -32768, kMaxCount16)), sourceRowBytes,
                  destinationRowBytes);
    return;
  }
  if (rows <= kMaxCount16 && rowBytes <= kMaxCount16) {
    RectangleCopy(source, destination, rows, static_cast<int32_t>(rowBytes), sourceRowBytes, destinationRowBytes);
    return;
  }
  // Whole elements per piece, so that no element is split between copies.
  const int64_t pieceBytes = (kMaxCount16 / elementBytes) * elementBytes;
  const auto* sourceBytes = static_cast<const uint8_t*>(source);
  auto* destinationBytes = static_cast<uint8_t*>(destination);
  // For 40000 rows of 10000 four-byte elements, pieceBytes is 32764. The rows split into 32767 and
  // 7233 and the 40000-byte width into 32764 and 7236, giving four calls. An element must not
  // exceed 32767 bytes, or pieceBytes is 0 and the inner loop never advances.
  for (int64_t row = 0; row < rows; row += kMaxCount16) {
    const int64_t pieceRows = std::min<int64_t>(kMaxCount16, rows - row);
    for (int64_t offset = 0; offset < rowBytes; offset += pieceBytes) {
      const int64_t width = std::min<int64_t>(pieceBytes, rowBytes - offset);
      // Both strides are passed on unchanged, so a narrow piece still steps by full rows. The
      // offsets are 64-bit, since row is.
      RectangleCopy(sourceBytes + row * sourceRowBytes + offset, destinationBytes + row * destinationRowBytes + offset,
                    static_cast<int32_t>(pieceRows), static_cast<int32_t>(width), sourceRowBytes,
                    destinationRowBytes);
    }
  }
}

}  // namespace brisan::host
