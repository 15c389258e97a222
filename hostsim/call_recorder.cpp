/*
 * Keeps host calls in the order they arrive, with one mutex guarding the list. Readers receive
 * copies, so a result stays valid while recording goes on or after Clear.
 */
#include "hostsim/call_recorder.h"

namespace hostsim {

// A value outside the enumeration yields "?" rather than a null pointer.
const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kRoutineStart: return "core 0";
    case CallKind::kStepHook: return "core 1";
    case CallKind::kPassThrough: return "core 3";
    case CallKind::kAcquireSuite: return "core 5";
    case CallKind::kRowHook: return "core 8";
    case CallKind::kBlockCopy: return "memo 0";
    case CallKind::kRectangleCopy: return "memo 1";
    case CallKind::kFill: return "memo 3";
  }
  return "?";
}

void CallRecorder::Record(CallKind kind, std::vector<int64_t> args) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(HostCall{kind, std::move(args)});
}

std::vector<HostCall> CallRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<HostCall> CallRecorder::CallsOf(CallKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostCall> matching;
  for (const HostCall& call : calls_)
    if (call.kind == kind) matching.push_back(call);
  return matching;
}

// Takes no lock itself: CallsOf locks the mutex, which is not recursive, so locking here as well
// would deadlock.
size_t CallRecorder::Count(CallKind kind) const { return CallsOf(kind).size(); }

void CallRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace hostsim
