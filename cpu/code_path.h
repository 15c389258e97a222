// The one place where the module picks its SIMD code path.
#pragma once

namespace brisan {

enum class CodePath : int { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

// The best path this processor and operating system support (cpuid, xgetbv).
CodePath DetectCodePath();

// The path every routine takes: the detected one unless a test forced another.
CodePath ActiveCodePath();

// Forces a path (tests and benchmarks); a path the processor lacks is lowered
// to the best it has.
void ForceCodePath(CodePath path);

const char* CodePathName(CodePath path);

}  // namespace brisan
