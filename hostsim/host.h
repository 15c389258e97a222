// A stand-in for the Halvora host: eight suite tables whose operations really
// copy and fill, hooks that only record, suite acquisition through `core`
// slot 5, and a builder for any suite list.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "host/host_records.h"
#include "host/routine_signatures.h"
#include "hostsim/call_recorder.h"

namespace hostsim {

using brisan::SuiteEntry;
using brisan::SuiteList;
using brisan::SuiteTable;

// The suites the module binds, with the versions and minimum revisions it asks for.
struct SuiteSpec {
  uint32_t key;
  int16_t version;
  uint16_t revision;
  int slotCount;  // slots the module copies
};
const std::vector<SuiteSpec>& WantedSuites();

// A suite list in host memory, laid out as the host lays it out.
class SuiteListBuffer {
 public:
  explicit SuiteListBuffer(const std::vector<SuiteEntry>& entries);
  SuiteList* get() { return reinterpret_cast<SuiteList*>(storage_.data()); }

 private:
  std::vector<uint64_t> storage_;
};

// What `core` slot 5 answers for one key.
struct AcquisitionAnswer {
  bool result = false;
  bool setEntry = false;
  SuiteEntry entry{};
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host's live table for a key (any of the eight), with unused slots
  // holding values unique to (suite, slot).
  SuiteTable* Table(uint32_t key);
  const std::vector<void*>& Slots(uint32_t key) const;
  void SetSlot(uint32_t key, int slot, void* value) { tables_.at(key).at(slot) = value; }
  static void* SentinelSlot(uint32_t key, int slot);

  // The eight suites at the wanted versions and exactly their minimum revisions.
  std::vector<SuiteEntry> StandardEntries();
  SuiteListBuffer StandardList() { return SuiteListBuffer(StandardEntries()); }

  // Answers that `core` slot 5 gives; a key with no answer is refused.
  void OfferForAcquisition(uint32_t key, AcquisitionAnswer answer);

  // A further table for a key, as the host might hand out in a duplicate
  // entry: the same sentinel slots, owned by this host.
  class ExtraTable {
   public:
    explicit ExtraTable(std::vector<void*>* slots) : slots_(slots) {}
    SuiteTable* table() const { return reinterpret_cast<SuiteTable*>(slots_->data()); }
    const std::vector<void*>& slots() const { return *slots_; }
    void SetSlot(int slot, void* value) { (*slots_)[slot] = value; }

   private:
    std::vector<void*>* slots_;
  };
  ExtraTable MakeExtraTable(uint32_t key);

  // Every slot of the eight tables, to compare before and after.
  using TablesSnapshot = std::map<uint32_t, std::vector<void*>>;
  TablesSnapshot Tables() const { return tables_; }
  // The tables as a new host has them (without making it the active host).
  static TablesSnapshot FreshTables();

  // Called by the block copy before it copies.
  void SetBlockCopyObserver(std::function<void()> observer) { blockCopyObserver_ = std::move(observer); }
  void ObserveBlockCopy() {
    if (blockCopyObserver_) blockCopyObserver_();
  }

  CallRecorder& recorder() { return recorder_; }
  void SetRecording(bool on) { recording_ = on; }
  bool Recording() const { return recording_; }

  // The host's own `core` slot 3 function: records its arguments and returns
  // a value that depends on all of them.
  static int64_t OwnPassThroughResult(const int64_t (&args)[8]);

  static Host* Active();

  // Used by the host's operations.
  void Record(CallKind kind, std::vector<int64_t> args);
  const AcquisitionAnswer* AnswerFor(uint32_t key);

 private:
  static TablesSnapshot BuildTables();

  TablesSnapshot tables_;
  std::list<std::vector<void*>> extraTables_;
  std::function<void()> blockCopyObserver_;
  std::map<uint32_t, std::unique_ptr<AcquisitionAnswer>> answers_;
  CallRecorder recorder_;
  bool recording_ = true;
};

// The six routines as startup left them in a `filt` table.
struct Routines {
  brisan::Median8Fn* median8;
  brisan::Median16Fn* median16;
  brisan::RangeBlur16Fn* rangeBlur16;
  brisan::RangeBlurFloatFn* rangeBlurFloat;
  brisan::Convolve16Fn* convolve16;
  brisan::DiffuseFloatFn* diffuseFloat;
};
Routines InstalledRoutines(const SuiteTable* filt);

// Runs the startup selector on this host's standard list; returns the status.
int16_t StartModule(brisan::PluginMainFn* pluginMain, Host& host);

}  // namespace hostsim
