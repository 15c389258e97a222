// What a host can observe of the entry point, suite binding and installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "host/host_slots.h"
#include "hostsim/host.h"
#include "tests/module_under_test.h"

namespace brisan_test {
namespace {

using brisan::FourCharCode;
using brisan::SuiteEntry;
using brisan::SuiteTable;
using hostsim::CallKind;
using hostsim::Host;
using hostsim::SuiteListBuffer;

const uint32_t kBlnd = FourCharCode("blnd");
const uint32_t kCore = FourCharCode("core");
const uint32_t kFilt = FourCharCode("filt");
const uint32_t kMemo = FourCharCode("memo");
const uint32_t kRsmp = FourCharCode("rsmp");

// Slots of the filt table that a successful startup replaces; with slot 3 of core they make the
// seven it writes. The installation test takes both its written and its untouched slots from this
// list.
const int kRoutineSlots[] = {22, 71, 108, 155, 156, 174};

// The status starts at 0x5A5A, which no test expects, so an entry point that returns without
// storing a status fails the comparison instead of passing by luck.
int16_t RunSelector(int16_t selector, brisan::SuiteList* suites) {
  int16_t status = 0x5A5A;
  TestedPluginMain()(selector, suites, 0, &status);
  return status;
}

// The list buffer lives only for this call. Tests that go on to call an installed function
// therefore run it after the list it was bound from is gone.
int16_t Startup(std::vector<SuiteEntry> entries) {
  SuiteListBuffer list(entries);
  return RunSelector(1, list.get());
}

bool IsRoutineSlot(int slot) { return std::find(std::begin(kRoutineSlots), std::end(kRoutineSlots), slot) != std::end(kRoutineSlots); }

// Every slot of every suite still holds what a fresh host puts there.
void ExpectTablesUntouched(Host& host) {
  // The comparison is with newly made tables, not with an earlier snapshot, so it suits only hosts
  // whose slots the test has not set itself.
  Host::TablesSnapshot fresh = Host::FreshTables();
  EXPECT_TRUE(host.Tables() == fresh) << "a host table was written";
}

// Drops every entry with the key, duplicates too, and works on its own copy, so the caller's list
// keeps its entries.
std::vector<SuiteEntry> WithoutKey(std::vector<SuiteEntry> entries, uint32_t key) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const SuiteEntry& e) { return e.key == key; }),
                entries.end());
  return entries;
}

// The key must be in the list, and the first entry with it is returned. The reference points into
// the caller's vector, so an edit through it changes what Startup receives. Growing the vector can
// end it, which is why tests that add entries copy the entry first.
SuiteEntry& EntryFor(std::vector<SuiteEntry>& entries, uint32_t key) {
  return *std::find_if(entries.begin(), entries.end(), [&](const SuiteEntry& e) { return e.key == key; });
}

// A function stored in a table slot is a plain pointer and can capture nothing, so its call count
// lives here. The test using it must reset it first.
int earlierAcquisitions = 0;
// Stands in slot 5 of core tables that must not be asked. It counts the call and refuses, so using
// it by mistake shows in the count and also as a failed startup.
bool EarlierAcquisition(uint32_t, uint32_t, const SuiteEntry**) {
  ++earlierAcquisitions;
  return false;
}

using PassThroughFn = int64_t (*)(void*, intptr_t, uint32_t, intptr_t, int64_t, int64_t, int64_t, int64_t);

// The list pointer is null, so an entry point that looked into the list before deciding on the
// selector would crash here.
TEST(Selectors, ZeroAndTwoSucceedWithoutReadingSuites) {
  EXPECT_EQ(RunSelector(0, nullptr), 0);
  EXPECT_EQ(RunSelector(2, nullptr), 0);
}

TEST(Selectors, OthersAreRefusedWithoutReadingSuites) {
  // Covers both neighbours of the valid range 0 to 2, a value further off, and the two ends of
  // int16_t.
  for (int16_t selector : {int16_t(3), int16_t(-1), int16_t(100), int16_t(32767), int16_t(-32768)}) {
    EXPECT_EQ(RunSelector(selector, nullptr), -30300) << "selector " << selector;
  }
}

TEST(Startup, InstallsTheSixRoutinesAndThePassThrough) {
  Host host;
  // Has to be read before Startup, which replaces this slot.
  const void* ownPassThrough = host.Slots(kCore)[3];
  ASSERT_EQ(Startup(host.StandardEntries()), 0);
  const auto& filt = host.Slots(kFilt);
  std::vector<void*> installed;
  for (int slot = 0; slot < static_cast<int>(filt.size()); ++slot) {
    if (IsRoutineSlot(slot)) {
      EXPECT_NE(filt[slot], Host::SentinelSlot(kFilt, slot)) << "slot " << slot;
      installed.push_back(filt[slot]);
    } else {
      EXPECT_EQ(filt[slot], Host::SentinelSlot(kFilt, slot)) << "slot " << slot;
    }
  }
  // std::unique drops only adjacent equals, hence the sort. Two slots sharing one routine would
  // make it return an iterator before the end.
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(std::unique(installed.begin(), installed.end()), installed.end()) << "six distinct routines";
  EXPECT_NE(host.Slots(kCore)[3], ownPassThrough);
  // The seven written slots are copied from the host into fresh tables, so they compare equal by
  // construction. What the comparison then checks is all the rest: the other filt and core slots
  // and the other suites' tables.
  Host::TablesSnapshot expected = Host::FreshTables();
  expected[kCore][3] = host.Slots(kCore)[3];
  for (int slot : kRoutineSlots) expected[kFilt][slot] = host.Slots(kFilt)[slot];
  EXPECT_TRUE(host.Tables() == expected) << "only the seven slots are written";
}

TEST(Startup, CopiesTheFiltTableOnceBeforeWritingIt) {
  Host host;
  const void* ownPassThrough = host.Slots(kCore)[3];
  std::vector<void*> filtAtCopy;
  const void* coreSlot3AtCopy = nullptr;
  // Captures both tables at the moment the host's block copy is called, because after Startup the
  // order of the writes can no longer be seen.
  host.SetBlockCopyObserver([&] {
    filtAtCopy = host.Slots(kFilt);
    coreSlot3AtCopy = host.Slots(kCore)[3];
  });
  const std::vector<void*> filtBefore = host.Slots(kFilt);
  ASSERT_EQ(Startup(host.StandardEntries()), 0);
  const auto copies = host.recorder().CallsOf(CallKind::kBlockCopy);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].args[0], reinterpret_cast<intptr_t>(host.Table(kFilt)));
  EXPECT_EQ(copies[0].args[2], 2816);
  EXPECT_EQ(filtAtCopy, filtBefore) << "no filt slot is written before the copy";
  EXPECT_NE(coreSlot3AtCopy, ownPassThrough) << "core slot 3 is replaced before the copy";
  EXPECT_EQ(coreSlot3AtCopy, host.Slots(kCore)[3]);
}

TEST(Startup, PassThroughForwardsEveryArgumentAndTheResult) {
  Host host;
  ASSERT_EQ(Startup(host.StandardEntries()), 0);
  auto passThrough = reinterpret_cast<PassThroughFn>(host.Slots(kCore)[3]);
  int marker = 0;
  // Negative values and values wider than 32 bits expose an argument that is cut short or extended
  // wrongly. The third, 0xFFFFFFF0, must arrive as 4294967280; sign extension would turn it into
  // -16.
  const int64_t args[8] = {reinterpret_cast<intptr_t>(&marker), -77, 0xFFFFFFF0u, 0x123456789ALL, -5, 6, 0x7777777777LL, -8};
  const int64_t result = passThrough(&marker, args[1], static_cast<uint32_t>(args[2]), args[3], args[4], args[5],
                                     args[6], args[7]);
  EXPECT_EQ(result, Host::OwnPassThroughResult(args));
  const auto calls = host.recorder().CallsOf(CallKind::kPassThrough);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<int64_t>(args, args + 8));
}

TEST(Startup, SecondStartupStillForwardsToTheHostsOwnFunction) {
  Host host;
  ASSERT_EQ(Startup(host.StandardEntries()), 0);
  // This startup finds the module's own function in core slot 3. If it took that for the host's,
  // the pass-through would call itself without end, so the single recorded call below matters as
  // much as the result.
  ASSERT_EQ(Startup(host.StandardEntries()), 0);
  auto passThrough = reinterpret_cast<PassThroughFn>(host.Slots(kCore)[3]);
  const int64_t args[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(passThrough(nullptr, 1, 2, 3, 4, 5, 6, 7), Host::OwnPassThroughResult(args));
  EXPECT_EQ(host.recorder().Count(CallKind::kPassThrough), 1u);
}

TEST(Binding, EmptyListFailsWithoutAnyHostCall) {
  Host host;
  EXPECT_EQ(Startup({}), -1);
  EXPECT_TRUE(host.recorder().Calls().empty());
  ExpectTablesUntouched(host);
}

TEST(Binding, AnyOrderBindsWithoutAcquisition) {
  // The fixed seed repeats the same five orders on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int trial = 0; trial < 5; ++trial) {
    Host host;
    auto entries = host.StandardEntries();
    std::shuffle(entries.begin(), entries.end(), random);
    EXPECT_EQ(Startup(entries), 0);
    EXPECT_EQ(host.recorder().Count(CallKind::kAcquireSuite), 0u);
    EXPECT_EQ(host.recorder().Count(CallKind::kBlockCopy), 1u);
  }
}

TEST(Binding, EachSuiteNeedsItsMinimumRevision) {
  for (const auto& spec : hostsim::WantedSuites()) {
    SCOPED_TRACE(spec.key);
    {
      Host host;
      auto entries = host.StandardEntries();
      // One below the minimum must fail and the block below shows that the minimum itself is
      // enough. For blnd, which needs 109, that means 108 and 109. No acquisition is offered here,
      // so a rejected entry has no replacement.
      EntryFor(entries, spec.key).revision = spec.revision - 1;
      EXPECT_EQ(Startup(entries), -1);
      ExpectTablesUntouched(host);
      EXPECT_EQ(host.recorder().Count(CallKind::kBlockCopy), 0u);
    }
    {
      Host host;
      auto entries = host.StandardEntries();
      EntryFor(entries, spec.key).revision = spec.revision;
      EXPECT_EQ(Startup(entries), 0);
    }
  }
}

TEST(Binding, MissingOrOtherVersionFailsWhenAcquisitionIsRefused) {
  for (const auto& spec : hostsim::WantedSuites()) {
    SCOPED_TRACE(spec.key);
    {
      Host host;
      EXPECT_EQ(Startup(WithoutKey(host.StandardEntries(), spec.key)), -1);
      ExpectTablesUntouched(host);
    }
    {
      Host host;
      auto entries = host.StandardEntries();
      // Unlike the revision, the version has to match exactly: a higher one is refused too.
      EntryFor(entries, spec.key).version = spec.version + 1;
      EXPECT_EQ(Startup(entries), -1);
      ExpectTablesUntouched(host);
    }
  }
}

TEST(Binding, FirstOfTwoMatchingEntriesIsBound) {
  Host host;
  // Both filt entries satisfy the version and revision, so only their order decides. Slot 22 tells
  // which table was installed into: here the host's own, since the extra entry goes to the end.
  Host::ExtraTable second = host.MakeExtraTable(kFilt);
  auto entries = host.StandardEntries();
  SuiteEntry duplicate = EntryFor(entries, kFilt);
  duplicate.table = second.table();
  entries.push_back(duplicate);
  ASSERT_EQ(Startup(entries), 0);
  EXPECT_NE(host.Slots(kFilt)[22], Host::SentinelSlot(kFilt, 22));
  EXPECT_EQ(second.slots()[22], Host::SentinelSlot(kFilt, 22));

  Host other;
  Host::ExtraTable first = other.MakeExtraTable(kFilt);
  entries = other.StandardEntries();
  duplicate = EntryFor(entries, kFilt);
  duplicate.table = first.table();
  // The same pair in reverse order: the extra table now comes first and must be the one written,
  // while the host's own filt table keeps its values.
  entries.insert(entries.begin(), duplicate);
  ASSERT_EQ(Startup(entries), 0);
  EXPECT_NE(first.slots()[22], Host::SentinelSlot(kFilt, 22));
  EXPECT_EQ(other.Slots(kFilt)[22], Host::SentinelSlot(kFilt, 22));
}

TEST(Binding, MissingLastSuiteLeavesTheHostsTablesAlone) {
  Host host;
  EXPECT_EQ(Startup(WithoutKey(host.StandardEntries(), kRsmp)), -1);
  ExpectTablesUntouched(host);
  // The filt entry was present and usable, so a count of zero shows that installation does not
  // begin until the binding as a whole has succeeded.
  EXPECT_EQ(host.recorder().Count(CallKind::kBlockCopy), 0u);
}

// One answer to the request for blnd and the status startup must then return. The entries' tables
// stay null in the list because each case makes its own host, whose table is filled in inside the
// loop.
struct AcquisitionCase {
  const char* name;
  hostsim::AcquisitionAnswer answer;
  int16_t expectedStatus;
};

TEST(Binding, AcquiresASuiteThroughCoreSlotFive) {
  const SuiteEntry good{kBlnd, 6, 109, nullptr};
  const AcquisitionCase cases[] = {
      {"accepted", {true, true, good}, 0},
      {"accepted at a later revision", {true, true, {kBlnd, 6, 200, nullptr}}, 0},
      {"below the minimum revision", {true, true, {kBlnd, 6, 108, nullptr}}, -1},
      {"of another version", {true, true, {kBlnd, 5, 109, nullptr}}, -1},
      {"refused although an entry is given", {false, true, good}, -1},
      {"accepted without an entry", {true, false, good}, -1},
  };
  for (const AcquisitionCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Host host;
    hostsim::AcquisitionAnswer answer = testCase.answer;
    answer.entry.table = host.Table(kBlnd);
    host.OfferForAcquisition(kBlnd, answer);
    auto entries = host.StandardEntries();
    // Version 5 does not match the wanted 6, so the listed entry is passed over and startup has to
    // ask for the suite.
    EntryFor(entries, kBlnd).version = 5;
    EXPECT_EQ(Startup(entries), testCase.expectedStatus);
    const auto calls = host.recorder().CallsOf(CallKind::kAcquireSuite);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], 0x3751584D);
    EXPECT_EQ(calls[0].args[1], kBlnd);
    EXPECT_NE(calls[0].args[2], 0) << "the address of the output";
    // The case accepted without an entry depends on the null preset: the host reports success but
    // writes nothing, and only the null left in the output tells startup that it has no suite.
    EXPECT_EQ(calls[0].args[3], 0) << "the output is preset to null";
    if (testCase.expectedStatus == 0) {
      EXPECT_NE(host.Slots(kFilt)[22], Host::SentinelSlot(kFilt, 22));
    }
  }
}

TEST(Binding, AcquisitionUsesTheLastCoreVersionFourEntry) {
  Host host;
  Host::ExtraTable laterCore = host.MakeExtraTable(kCore);
  // Only this table keeps the host's real acquisition function; the two core tables before it get
  // the counting one.
  laterCore.SetSlot(5, host.Slots(kCore)[5]);
  // Earlier core entries, the bound one among them, whose acquisition must
  // not be used.
  Host::ExtraTable earlierCore = host.MakeExtraTable(kCore);
  earlierAcquisitions = 0;
  earlierCore.SetSlot(5, reinterpret_cast<void*>(&EarlierAcquisition));
  host.SetSlot(kCore, 5, reinterpret_cast<void*>(&EarlierAcquisition));
  host.OfferForAcquisition(kBlnd, {true, true, {kBlnd, 6, 109, host.Table(kBlnd)}});
  auto entries = WithoutKey(host.StandardEntries(), kBlnd);
  // This entry has the higher revision, 8 against 5, yet the one after it must be used. Choosing
  // by revision instead of position would call EarlierAcquisition and fail.
  entries.push_back({kCore, 4, 8, earlierCore.table()});
  entries.push_back({kCore, 4, 5, laterCore.table()});
  // The bound core suite is still the first exact match: the standard one.
  EXPECT_EQ(Startup(entries), 0);
  EXPECT_EQ(host.recorder().Count(CallKind::kAcquireSuite), 1u);
  EXPECT_EQ(earlierAcquisitions, 0);
}

TEST(Binding, CoreBelowRevisionFiveAllowsNoAcquisition) {
  Host host;
  host.OfferForAcquisition(kBlnd, {true, true, {kBlnd, 6, 109, host.Table(kBlnd)}});
  auto entries = WithoutKey(host.StandardEntries(), kBlnd);
  // A copy, not a reference, because the list is replaced on the next line and the table pointer
  // is still needed after that.
  auto standardCore = EntryFor(entries, kCore);
  entries = WithoutKey(entries, kCore);
  // Revision 4 is one short of what acquisition needs. The offered blnd entry would be acceptable,
  // so the count of zero shows that the host was not even asked.
  entries.push_back({kCore, 4, 4, standardCore.table});
  EXPECT_EQ(Startup(entries), -1);
  EXPECT_EQ(host.recorder().Count(CallKind::kAcquireSuite), 0u);
}

}  // namespace
}  // namespace brisan_test
