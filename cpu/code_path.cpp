/*
 * Picks the widest SIMD path that both the processor and the operating system support, and caches
 * it in one atomic integer. ActiveCodePath fills the cache on first use and ForceCodePath
 * overwrites it; relaxed ordering is enough because no other data is published through it.
 */
#include "cpu/code_path.h"

#include <atomic>
#include <cpuid.h>

namespace brisan {

namespace {

// -1 until the first use; every thread computes the same value, so a race
// on first use is harmless.
std::atomic<int> activePath{-1};

// Executing xgetbv without OSXSAVE set raises an invalid-opcode fault, so the caller tests that
// bit first.
bool OsSavesYmmState() {
  unsigned eax = 0, edx = 0;
  __asm__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (eax & 0x6) == 0x6;  // XMM and YMM state enabled
}

}  // namespace

CodePath DetectCodePath() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return CodePath::kScalar;
  const bool sse2 = edx & bit_SSE2;
  const bool osxsave = ecx & bit_OSXSAVE;
  const bool avx = ecx & bit_AVX;
  bool avx2 = false;
  if (osxsave && avx && OsSavesYmmState() && __get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    avx2 = ebx & bit_AVX2;
  }
  if (avx2) return CodePath::kAvx2;
  return sse2 ? CodePath::kSse2 : CodePath::kScalar;
}

CodePath ActiveCodePath() {
  int path = activePath.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(DetectCodePath());
    activePath.store(path, std::memory_order_relaxed);
  }
  return static_cast<CodePath>(path);
}

void ForceCodePath(CodePath path) {
  const CodePath best = DetectCodePath();
  // Relies on the enumerators rising with capability: kAvx2 (2) requested where the best is kSse2
  // (1) becomes kSse2.
  if (static_cast<int>(path) > static_cast<int>(best)) path = best;
  activePath.store(static_cast<int>(path), std::memory_order_relaxed);
}

const char* CodePathName(CodePath path) {
  switch (path) {
    case CodePath::kScalar: return "scalar";
    case CodePath::kSse2: return "sse2";
    case CodePath::kAvx2: return "avx2";
  }
  return "unknown";
}

}  // namespace brisan
