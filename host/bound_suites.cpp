/*
 * Owns the storage that binding fills: the live table pointers and one fixed-size private copy per
 * suite, found by index through PrivateCopy.
 */
#include "host/bound_suites.h"

extern "C" {
#if defined(_WIN32)
brisan::SuiteSlot BrisanPrivateCoreCopy[18];  // a DLL exports only what its .def names
#else
__attribute__((visibility("hidden"))) brisan::SuiteSlot BrisanPrivateCoreCopy[18];
#endif
}

namespace brisan {

SuiteTable* g_liveTables[kBoundSuiteCount];

namespace {
// Each size here must stay equal to that suite's bytesCopied in kSuiteRequirements, since binding
// copies exactly that many bytes.
alignas(8) uint8_t privateBlnd[3320];
alignas(8) uint8_t privateConv[632];
alignas(8) uint8_t privateDisp[616];
alignas(8) uint8_t privateFilt[2816];
alignas(8) uint8_t privateMemo[1584];
alignas(8) uint8_t privatePntg[1208];
alignas(8) uint8_t privateRsmp[496];
// 18 slots of 8 bytes make the 144 bytes copied for core.
static_assert(sizeof(BrisanPrivateCoreCopy) == 144);
}  // namespace

uint8_t* PrivateCopy(BoundSuiteIndex suite) {
  switch (suite) {
    case kBlnd: return privateBlnd;
    case kConv: return privateConv;
    case kCore: return reinterpret_cast<uint8_t*>(BrisanPrivateCoreCopy);
    case kDisp: return privateDisp;
    case kFilt: return privateFilt;
    case kMemo: return privateMemo;
    case kPntg: return privatePntg;
    case kRsmp: return privateRsmp;
    default: return nullptr;
  }
}

}  // namespace brisan
