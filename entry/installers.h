// The installers that startup runs, in order, after binding.
#pragma once

#include <cstdint>

#include "host/host_records.h"

namespace brisan {

using Installer = int32_t (*)(SuiteList* suites);

int32_t InstallCorePassThrough(SuiteList* suites);
int32_t InstallRoutines(SuiteList* suites);

inline constexpr int kInstallerCount = 8;
extern const Installer kInstallers[kInstallerCount];

}  // namespace brisan
