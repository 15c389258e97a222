// CorePassThrough replaces the host's `core` slot 3 and forwards every call
// to the host's own function, kept in the private `core` copy.
#pragma once

#include "host/host_records.h"

extern "C" void CorePassThrough();

namespace brisan {
inline SuiteSlot CorePassThroughAddress() { return reinterpret_cast<SuiteSlot>(&CorePassThrough); }
}  // namespace brisan
