// A record of every call the module makes into the stand-in host.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

enum class CallKind {
  kRoutineStart,   // core 0
  kStepHook,       // core 1
  kPassThrough,    // core 3 (the host's own function)
  kAcquireSuite,   // core 5
  kRowHook,        // core 8
  kBlockCopy,      // memo 0
  kRectangleCopy,  // memo 1
  kFill,           // memo 3
};

const char* CallKindName(CallKind kind);

struct HostCall {
  CallKind kind;
  std::vector<int64_t> args;  // pointers as integers, in argument order
};

class CallRecorder {
 public:
  void Record(CallKind kind, std::vector<int64_t> args);
  std::vector<HostCall> Calls() const;
  std::vector<HostCall> CallsOf(CallKind kind) const;
  size_t Count(CallKind kind) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
};

}  // namespace hostsim
