// What binding keeps of the host's suites: for each of the eight, the live
// table the host calls through and a private copy taken at binding.
#pragma once

#include <cstdint>

#include "host/host_records.h"
#include "host/host_slots.h"

namespace brisan {

struct SuiteRequirement {
  uint32_t key;
  int16_t version;
  uint16_t minimumRevision;
  uint32_t bytesCopied;
};

enum BoundSuiteIndex { kBlnd, kConv, kCore, kDisp, kFilt, kMemo, kPntg, kRsmp, kBoundSuiteCount };

// In binding order.
inline constexpr SuiteRequirement kSuiteRequirements[kBoundSuiteCount] = {
    {suite::kBlnd, 6, 109, 3320}, {suite::kConv, 12, 15, 632}, {suite::kCore, 4, 8, 144},
    {suite::kDisp, 7, 27, 616},   {suite::kFilt, 9, 60, 2816}, {suite::kMemo, 4, 36, 1584},
    {suite::kPntg, 11, 44, 1208}, {suite::kRsmp, 5, 9, 496},
};

// Live table pointers, zero until bound.
extern SuiteTable* g_liveTables[kBoundSuiteCount];

// Private copies, one byte array per suite, of the sizes above.
uint8_t* PrivateCopy(BoundSuiteIndex suite);

inline SuiteSlot LiveSlot(BoundSuiteIndex suite, int slot) { return g_liveTables[suite]->slots[slot]; }

}  // namespace brisan

// The private `core` copy has C linkage: CorePassThrough jumps through it.
extern "C" brisan::SuiteSlot BrisanPrivateCoreCopy[18];
