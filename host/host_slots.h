// Suite keys, versions and the slot numbers of every host operation the
// module calls or replaces.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

constexpr uint32_t kModuleTypeSignature = FourCharCode("7QXM");

namespace suite {
constexpr uint32_t kBlnd = FourCharCode("blnd");
constexpr uint32_t kConv = FourCharCode("conv");
constexpr uint32_t kCore = FourCharCode("core");
constexpr uint32_t kDisp = FourCharCode("disp");
constexpr uint32_t kFilt = FourCharCode("filt");
constexpr uint32_t kMemo = FourCharCode("memo");
constexpr uint32_t kPntg = FourCharCode("pntg");
constexpr uint32_t kRsmp = FourCharCode("rsmp");
}  // namespace suite

namespace core_slot {
constexpr int kRoutineStart = 0;   // Median8 and Median8Wide, at their start
constexpr int kStepHook = 1;       // DiffuseFloat, once per step
constexpr int kPassThrough = 3;    // replaced by CorePassThrough
constexpr int kAcquireSuite = 5;   // suite acquisition during binding
constexpr int kRowHook = 8;        // RangeBlurFloat, once per row
}  // namespace core_slot

namespace memo_slot {
constexpr int kBlockCopy = 0;
constexpr int kRectangleCopy = 1;
constexpr int kFill = 3;
}  // namespace memo_slot

namespace filt_slot {
constexpr int kDiffuseFloat = 174;
constexpr int kRangeBlur16 = 156;
constexpr int kRangeBlurFloat = 155;
constexpr int kConvolve16 = 108;
constexpr int kMedian8 = 22;
constexpr int kMedian16 = 71;
}  // namespace filt_slot

}  // namespace brisan
