/*
 * Plays the host inside the test process: it builds tables of function pointers, lists them for
 * the module and serves the calls that come back. The functions in the slots receive no context
 * argument, so they find their Host through activeHost. A call is recorded first and then carried
 * out. List entries point into the Host's own tables, so the Host must outlive their use.
 */
#include "hostsim/host.h"

#include <cstring>
#include <stdexcept>

#include "host/host_slots.h"

namespace hostsim {

namespace {

using brisan::FourCharCode;
namespace core_slot = brisan::core_slot;
namespace memo_slot = brisan::memo_slot;

// The most recently constructed Host. Destroying it leaves null and does not bring back an earlier
// one. The pointer is unsynchronised, so no host may be created or destroyed while other threads
// make calls.
Host* activeHost = nullptr;

// Builds the argument list only when recording, so that a quiet host
// allocates nothing during a routine call.
template <typename... Args>
void Record(CallKind kind, Args... args) {
  if (activeHost != nullptr && activeHost->Recording()) activeHost->Record(kind, {static_cast<int64_t>(args)...});
}

int64_t AsInt(const void* pointer) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer)); }

void CoreRoutineStart(const void* source, void* destination, int32_t rows, int32_t columns) {
  Record(CallKind::kRoutineStart, AsInt(source), AsInt(destination), rows, columns);
}

void CoreStepHook() { Record(CallKind::kStepHook); }

void CoreRowHook() { Record(CallKind::kRowHook); }

int64_t CoreOwnPassThrough(void* pointer, intptr_t second, uint32_t count, intptr_t fourth, int64_t fifth,
                           int64_t sixth, int64_t seventh, int64_t eighth) {
  // One array feeds both the record and the result, so the expected return value can be recomputed
  // from the recorded arguments.
  const int64_t args[8] = {AsInt(pointer), second, count, fourth, fifth, sixth, seventh, eighth};
  Record(CallKind::kPassThrough, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
  return Host::OwnPassThroughResult(args);
}

bool CoreAcquireSuite(uint32_t moduleType, uint32_t key, const SuiteEntry** entry) {
  // Reads *entry before any answer is written, so the record shows what the caller had there. The
  // caller must therefore pass a valid, initialised pointer even for a key that will be refused.
  Record(CallKind::kAcquireSuite, moduleType, key, AsInt(entry), AsInt(*entry));
  const AcquisitionAnswer* answer = activeHost ? activeHost->AnswerFor(key) : nullptr;
  if (answer == nullptr) return false;
  // Setting the entry and the returned result are independent, so an answer can succeed without an
  // entry or refuse with one. The entry belongs to the Host and lasts until the key is offered
  // again.
  if (answer->setEntry) *entry = &answer->entry;
  return answer->result;
}

void MemoBlockCopy(const void* source, void* destination, int64_t byteCount) {
  Record(CallKind::kBlockCopy, AsInt(source), AsInt(destination), byteCount);
  // The observer runs before any byte moves, and also when byteCount is zero or negative.
  if (activeHost != nullptr) activeHost->ObserveBlockCopy();
  if (byteCount > 0) std::memmove(destination, source, static_cast<size_t>(byteCount));
}

void MemoRectangleCopy(const void* source, void* destination, int16_t rows, int16_t rowBytes,
                       int32_t sourceRowBytes, int32_t destinationRowBytes) {
  Record(CallKind::kRectangleCopy, AsInt(source), AsInt(destination), rows, rowBytes, sourceRowBytes,
         destinationRowBytes);
  const auto* from = static_cast<const uint8_t*>(source);
  auto* to = static_cast<uint8_t*>(destination);
  // Zero or negative counts copy nothing. The offsets are 64-bit because row 32766 with a stride
  // of 70000 lies 2293620000 bytes in, beyond int32_t.
  for (int row = 0; row < rows && rowBytes > 0; ++row)
    std::memmove(to + int64_t{row} * destinationRowBytes, from + int64_t{row} * sourceRowBytes,
                 static_cast<size_t>(rowBytes));
}

void MemoFill(void* destination, uint32_t byteCount, int32_t value) {
  Record(CallKind::kFill, AsInt(destination), byteCount, value);
  std::memset(destination, value, byteCount);
}

template <typename Fn>
void* SlotOf(Fn* function) {
  return reinterpret_cast<void*>(function);
}

// The position in WantedSuites, which SentinelSlot builds into its values; any other key throws.
int SuiteNumber(uint32_t key) {
  const auto& wanted = WantedSuites();
  for (size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i].key == key) return static_cast<int>(i);
  throw std::invalid_argument("not one of the eight suites");
}

// Extra slots past slotCount, also filled with sentinels: `core` has 18 + 32 = 50.
constexpr int kSpareSlots = 32;

}  // namespace

// Built once, on first use. The order of the entries matters, because it gives the suite numbers:
// `blnd` is 0 and `core` is 2.
const std::vector<SuiteSpec>& WantedSuites() {
  static const std::vector<SuiteSpec> suites = {
      {FourCharCode("blnd"), 6, 109, 415}, {FourCharCode("conv"), 12, 15, 79}, {FourCharCode("core"), 4, 8, 18},
      {FourCharCode("disp"), 7, 27, 77},   {FourCharCode("filt"), 9, 60, 352}, {FourCharCode("memo"), 4, 36, 198},
      {FourCharCode("pntg"), 11, 44, 151}, {FourCharCode("rsmp"), 5, 9, 62},
  };
  return suites;
}

SuiteListBuffer::SuiteListBuffer(const std::vector<SuiteEntry>& entries)
    : storage_(1 + 2 * entries.size() + 2, 0) {
  // The storage is 1 + 2 * n + 2 zeroed 64-bit words, nine for three entries, which also aligns
  // the list for the pointers in it.
  auto* list = get();
  std::memcpy(list->notRead, "HLST", 4);
  list->count = static_cast<int32_t>(entries.size());
  if (!entries.empty()) std::memcpy(list->entries, entries.data(), entries.size() * sizeof(SuiteEntry));
}

// Every slot gets its sentinel first and the working operations are written over them; the other
// order would wipe them out. Being static, it leaves activeHost alone, which FreshTables relies
// on.
Host::TablesSnapshot Host::BuildTables() {
  TablesSnapshot tables_;
  for (const SuiteSpec& spec : WantedSuites()) {
    std::vector<void*> slots(spec.slotCount + kSpareSlots);
    for (int slot = 0; slot < static_cast<int>(slots.size()); ++slot) slots[slot] = SentinelSlot(spec.key, slot);
    tables_[spec.key] = std::move(slots);
  }
  auto& core = tables_[FourCharCode("core")];
  core[core_slot::kRoutineStart] = SlotOf(&CoreRoutineStart);
  core[core_slot::kStepHook] = SlotOf(&CoreStepHook);
  core[core_slot::kPassThrough] = SlotOf(&CoreOwnPassThrough);
  core[core_slot::kAcquireSuite] = SlotOf(&CoreAcquireSuite);
  core[core_slot::kRowHook] = SlotOf(&CoreRowHook);
  auto& memo = tables_[FourCharCode("memo")];
  memo[memo_slot::kBlockCopy] = SlotOf(&MemoBlockCopy);
  memo[memo_slot::kRectangleCopy] = SlotOf(&MemoRectangleCopy);
  memo[memo_slot::kFill] = SlotOf(&MemoFill);
  return tables_;
}

Host::TablesSnapshot Host::FreshTables() { return BuildTables(); }

Host::Host() : tables_(BuildTables()) { activeHost = this; }

// The copy only supplies the size, since every slot is then reset to its sentinel, even those of
// working operations. A std::list keeps the returned pointer valid when more tables are added.
Host::ExtraTable Host::MakeExtraTable(uint32_t key) {
  extraTables_.push_back(tables_.at(key));
  std::vector<void*>& slots = extraTables_.back();
  for (int slot = 0; slot < static_cast<int>(slots.size()); ++slot) slots[slot] = SentinelSlot(key, slot);
  return ExtraTable(&slots);
}

Host::~Host() {
  if (activeHost == this) activeHost = nullptr;
}

Host* Host::Active() { return activeHost; }

SuiteTable* Host::Table(uint32_t key) { return reinterpret_cast<SuiteTable*>(tables_.at(key).data()); }

const std::vector<void*>& Host::Slots(uint32_t key) const { return tables_.at(key); }

void* Host::SentinelSlot(uint32_t key, int slot) {
  // Never called: odd, high and unique to the suite and slot.
  const uint64_t value = 0x7B00000000000001ull | (uint64_t(SuiteNumber(key)) << 40) | (uint64_t(slot) << 8);
  // Slot 5 of `core`, suite number 2, gives 0x7B00020000000501.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// The entries refer to the live tables, so whatever the module writes into a slot shows up in
// Slots and Tables.
std::vector<SuiteEntry> Host::StandardEntries() {
  std::vector<SuiteEntry> entries;
  for (const SuiteSpec& spec : WantedSuites()) entries.push_back({spec.key, spec.version, spec.revision, Table(spec.key)});
  return entries;
}

// Replaces any earlier answer for the key and frees it, along with the entry that callers may have
// been given.
void Host::OfferForAcquisition(uint32_t key, AcquisitionAnswer answer) {
  answers_[key] = std::make_unique<AcquisitionAnswer>(answer);
}

const AcquisitionAnswer* Host::AnswerFor(uint32_t key) {
  auto found = answers_.find(key);
  return found == answers_.end() ? nullptr : found->second.get();
}

void Host::Record(CallKind kind, std::vector<int64_t> args) {
  if (recording_) recorder_.Record(kind, std::move(args));
}

// Multiplying before each addition makes the position of an argument count as well as its value.
// The arithmetic is unsigned so that overflow wraps.
int64_t Host::OwnPassThroughResult(const int64_t (&args)[8]) {
  uint64_t result = 0x5EED;
  for (int64_t arg : args) result = result * 1000003u + static_cast<uint64_t>(arg);
  return static_cast<int64_t>(result);
}

// Call this after startup has filled the slots; until then they hold sentinels, which must not be
// called.
Routines InstalledRoutines(const SuiteTable* filt) {
  namespace slot = brisan::filt_slot;
  Routines routines;
  routines.median8 = reinterpret_cast<brisan::Median8Fn*>(filt->slots[slot::kMedian8]);
  routines.median16 = reinterpret_cast<brisan::Median16Fn*>(filt->slots[slot::kMedian16]);
  routines.rangeBlur16 = reinterpret_cast<brisan::RangeBlur16Fn*>(filt->slots[slot::kRangeBlur16]);
  routines.rangeBlurFloat = reinterpret_cast<brisan::RangeBlurFloatFn*>(filt->slots[slot::kRangeBlurFloat]);
  routines.convolve16 = reinterpret_cast<brisan::Convolve16Fn*>(filt->slots[slot::kConvolve16]);
  routines.diffuseFloat = reinterpret_cast<brisan::DiffuseFloatFn*>(filt->slots[slot::kDiffuseFloat]);
  return routines;
}

// The list lives only until this returns, while the tables it points to stay with the host. A
// status of 12345 means that pluginMain wrote none.
int16_t StartModule(brisan::PluginMainFn* pluginMain, Host& host) {
  SuiteListBuffer list = host.StandardList();
  int16_t status = 12345;
  pluginMain(1, list.get(), 0, &status);
  return status;
}

}  // namespace hostsim
