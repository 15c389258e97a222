// Every host operation the module calls, as a typed call through the live
// table that binding kept. Nothing else in the module calls the host.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan::host {

// Signatures of the host's slots, as the module calls them.
using CoreRoutineStartFn = void (*)(const void* source, void* destination, int32_t rows, int32_t columns);
using CoreHookFn = void (*)();
using CoreAcquireSuiteFn = bool (*)(uint32_t moduleType, uint32_t key, const SuiteEntry** entry);
using MemoBlockCopyFn = void (*)(const void* source, void* destination, int64_t byteCount);
using MemoRectangleCopyFn = void (*)(const void* source, void* destination, int16_t rows, int16_t rowBytes,
                                     int32_t sourceRowBytes, int32_t destinationRowBytes);
using MemoFillFn = void (*)(void* destination, uint32_t byteCount, int32_t value);

// `core` slot 0: Median8 and Median8Wide, at their start.
void RoutineStart(const void* source, void* destination, int32_t rows, int32_t columns);
// `core` slot 1: DiffuseFloat, at the start of every step.
void StepHook();
// `core` slot 8: RangeBlurFloat, at the start of every row.
void RowHook();
// `core` slot 5 of a table found in the suite list (binding may not have bound `core` yet).
bool AcquireSuite(const SuiteTable* coreTable, uint32_t key, const SuiteEntry** entry);
// `memo` slot 0.
void BlockCopy(const void* source, void* destination, int64_t byteCount);
// `memo` slot 1, once, with the row count and the row width cut to 16 bits.
void RectangleCopy(const void* source, void* destination, int32_t rows, int32_t rowBytes, int32_t sourceRowBytes,
                   int32_t destinationRowBytes);
// `memo` slot 3.
void Fill(void* destination, uint32_t byteCount, int32_t value);

// The radius-0 and unusable-kernel hand-off: one rectangle copy with the
// caller's arguments when the counts fit 16 bits, otherwise as many copies of
// pieces that fit as it takes to cover the whole rectangle.
void CopyRectangleWhole(const void* source, void* destination, int32_t rows, int32_t columns, int32_t elementBytes,
                        int32_t sourceRowBytes, int32_t destinationRowBytes);

}  // namespace brisan::host
