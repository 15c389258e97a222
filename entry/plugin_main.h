// The module's one export.
#pragma once

#include <cstdint>

#include "host/host_records.h"

#if defined(_WIN32)
#define BRISAN_EXPORT  // exported by name and ordinal through the .def file
#else
#define BRISAN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" BRISAN_EXPORT void PluginMain(int16_t selector, brisan::SuiteList* suites, intptr_t data,
                                         int16_t* result);
