// Counts heap allocations made by any code in this process (C and C++), so a
// test can check that a routine call makes none. Linux with glibc only, and
// not under AddressSanitizer or ThreadSanitizer, which own malloc there.
#pragma once

#include <cstddef>

namespace brisan_test {

// False where allocations cannot be counted.
bool AllocationCountingAvailable();
// Allocations made since the process started.
size_t AllocationCount();

}  // namespace brisan_test
