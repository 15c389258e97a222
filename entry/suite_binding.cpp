/*
 * Finds the eight suites the module requires, copies each table into its private buffer and
 * records the live pointer that the installers later write through. The list passed by the host is
 * searched first, and the host is asked to acquire a suite only when the list has no match.
 * Binding stops at the first failure, and suites bound before it stay recorded.
 */
#include "entry/suite_binding.h"

#include <cstring>

#include "entry/core_pass_through.h"
#include "host/bound_suites.h"
#include "host/host_services.h"
#include "host/host_slots.h"

namespace brisan {

namespace {
constexpr int16_t kAcquiringCoreVersion = 4;
constexpr uint16_t kAcquiringCoreMinimumRevision = 5;
}  // namespace

const SuiteEntry* FindSuite(const SuiteList* suites, uint32_t key, int32_t version) {
  const int32_t count = suites->count;
  if (count <= 0) return nullptr;
  const SuiteEntry* acquiring = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const SuiteEntry* entry = &suites->entries[i];
    if (entry->key == key && entry->version == version) return entry;
    if (entry->key == suite::kCore && entry->version == kAcquiringCoreVersion) acquiring = entry;
  }
  if (acquiring == nullptr || acquiring->revision < kAcquiringCoreMinimumRevision) return nullptr;
  const SuiteEntry* acquired = nullptr;
  if (!host::AcquireSuite(acquiring->table, key, &acquired)) return nullptr;
  // The acquire call receives only the key, so the version has to be compared afterwards.
  if (acquired == nullptr || acquired->version != version) return nullptr;
  return acquired;
}

int32_t BindHostSuites(const SuiteList* suites) {
  for (int index = 0; index < kBoundSuiteCount; ++index) {
    const SuiteRequirement& wanted = kSuiteRequirements[index];
    const SuiteEntry* entry = FindSuite(suites, wanted.key, wanted.version);
    // The version must match exactly but the revision is a minimum: filt version 9 passes at
    // revision 60 or 61 and fails at 59.
    if (entry == nullptr || entry->revision < wanted.minimumRevision) return -1;
    auto suiteIndex = static_cast<BoundSuiteIndex>(index);
    uint8_t* copy = PrivateCopy(suiteIndex);
    if (suiteIndex == kCore) {
      // A second startup finds CorePassThrough in the live slot 3; the host's
      // own function stays in the copy so that the pass-through never calls
      // itself.
      const SuiteSlot hostPassThrough = BrisanPrivateCoreCopy[core_slot::kPassThrough];
      std::memcpy(copy, entry->table, wanted.bytesCopied);
      // On a first startup the copied slot holds the host's function, so the test fails and the
      // fresh copy stands.
      if (BrisanPrivateCoreCopy[core_slot::kPassThrough] == CorePassThroughAddress())
        BrisanPrivateCoreCopy[core_slot::kPassThrough] = hostPassThrough;
    } else {
      std::memcpy(copy, entry->table, wanted.bytesCopied);
    }
    g_liveTables[index] = entry->table;
  }
  return 0;
}

}  // namespace brisan
