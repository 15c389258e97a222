// Records shared with the host. Their layout is fixed by the host: every
// offset and size below is checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisan {

// Four-character codes: first character in the most significant byte.
// Internal linkage, as for every function in headers that -mavx2 files reach.
static constexpr uint32_t FourCharCode(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// A suite's table: 64-bit function pointers, slot n at byte offset 8 * n.
using SuiteSlot = void*;
struct SuiteTable {
  SuiteSlot slots[1];  // the host's table is longer; only indexed, never sized
};

struct SuiteEntry {
  uint32_t key;
  int16_t version;
  uint16_t revision;
  SuiteTable* table;
};

struct SuiteList {
  uint8_t notRead[4];
  int32_t count;
  SuiteEntry entries[1];  // `count` entries follow one another
};

struct KernelDescriptor;

struct RoutineParams {
  uint8_t notRead0[8];
  int32_t radius;
  uint8_t notRead12[4];
  int64_t threshold;
  union {
    const float* rangeWeights;       // RangeBlur16: weight table, entry 0
    const KernelDescriptor* kernel;  // Convolve16
  };
  uint8_t notRead32[500];
  uint8_t fullPrecision;
  uint8_t notRead533[3];
};

static_assert(sizeof(void*) == 8, "the host is 64-bit");
static_assert(FourCharCode("core") == 0x636F7265u);
static_assert(sizeof(SuiteEntry) == 16);
static_assert(offsetof(SuiteEntry, key) == 0);
static_assert(offsetof(SuiteEntry, version) == 4);
static_assert(offsetof(SuiteEntry, revision) == 6);
static_assert(offsetof(SuiteEntry, table) == 8);
static_assert(offsetof(SuiteList, count) == 4);
static_assert(offsetof(SuiteList, entries) == 8);
static_assert(sizeof(SuiteSlot) == 8);
static_assert(offsetof(RoutineParams, radius) == 8);
static_assert(offsetof(RoutineParams, threshold) == 16);
static_assert(offsetof(RoutineParams, rangeWeights) == 24);
static_assert(offsetof(RoutineParams, kernel) == 24);
static_assert(offsetof(RoutineParams, fullPrecision) == 532);
static_assert(sizeof(RoutineParams) == 536);

}  // namespace brisan
