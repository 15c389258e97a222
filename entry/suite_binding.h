// Finding and binding the host's suites at startup.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

// The list's first entry with this key and version, else one acquired from
// the host through `core` slot 5 of the list's last `core` version-4 entry;
// null when neither is had.
const SuiteEntry* FindSuite(const SuiteList* suites, uint32_t key, int32_t version);

// Binds the eight suites in order: 0 when all are bound, -1 at the first
// that cannot be.
int32_t BindHostSuites(const SuiteList* suites);

}  // namespace brisan
