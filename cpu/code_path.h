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

// One version of something (a function, a table of functions) per code path.
template <typename T>
struct PerCodePath {
  T scalar;
  T sse2;
  T avx2;
};

// The version for a path, and for the path every routine takes: how each
// routine dispatches. Internal linkage, as for everything in headers that
// -mavx2 files include.
template <typename T>
static T ForCodePath(CodePath path, const PerCodePath<T>& versions) {
  switch (path) {
    case CodePath::kAvx2: return versions.avx2;
    case CodePath::kSse2: return versions.sse2;
    case CodePath::kScalar: break;
  }
  return versions.scalar;
}

template <typename T>
static T ForActiveCodePath(const PerCodePath<T>& versions) {
  return ForCodePath(ActiveCodePath(), versions);
}

}  // namespace brisan
