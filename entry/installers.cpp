/*
 * Points slots in the host's live suite tables at this module's routines, so that calls through
 * those slots arrive here. The installers dereference g_liveTables, so binding has to succeed
 * before kInstallers is run.
 */
#include "entry/installers.h"

#include "convolve/convolve16.h"
#include "diffuse/diffuse_float.h"
#include "entry/core_pass_through.h"
#include "host/bound_suites.h"
#include "host/host_services.h"
#include "host/host_slots.h"
#include "median/median.h"
#include "rangeblur/range_blur16.h"
#include "rangeblur/range_blur_float.h"

namespace brisan {

namespace {

int32_t EmptyInstallationHook(SuiteList*) { return 1; }

template <typename Fn>
SuiteSlot SlotValue(Fn* routine) {
  return reinterpret_cast<SuiteSlot>(routine);
}

}  // namespace

int32_t InstallCorePassThrough(SuiteList*) {
  // The host's own pointer must already be in the private core copy, because CorePassThrough jumps
  // through that copy.
  g_liveTables[kCore]->slots[core_slot::kPassThrough] = CorePassThroughAddress();
  return 1;
}

int32_t InstallRoutines(SuiteList*) {
  SuiteTable* filt = g_liveTables[kFilt];
  if (filt == nullptr) return 0;
  // This block operation comes before the six slot writes below, which therefore have the last
  // word on their slots.
  host::BlockCopy(filt, PrivateCopy(kFilt), kSuiteRequirements[kFilt].bytesCopied);
  filt->slots[filt_slot::kDiffuseFloat] = SlotValue(&DiffuseFloat);
  filt->slots[filt_slot::kRangeBlur16] = SlotValue(&RangeBlur16);
  filt->slots[filt_slot::kRangeBlurFloat] = SlotValue(&RangeBlurFloat);
  filt->slots[filt_slot::kConvolve16] = SlotValue(&Convolve16);
  filt->slots[filt_slot::kMedian8] = SlotValue(&Median8);
  filt->slots[filt_slot::kMedian16] = SlotValue(&Median16);
  return 1;
}

// Only the first and fifth entries touch a table; the others just return 1.
const Installer kInstallers[kInstallerCount] = {
    InstallCorePassThrough, EmptyInstallationHook, EmptyInstallationHook, EmptyInstallationHook,
    InstallRoutines,        EmptyInstallationHook, EmptyInstallationHook, EmptyInstallationHook,
};

}  // namespace brisan
