// White-box checks of what binding keeps, and of the host services' split
// rectangle copy: only for the module linked into the test program.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/bound_suites.h"
#include "host/host_services.h"
#include "hostsim/host.h"
#include "tests/module_under_test.h"

namespace brisan_test {
namespace {

using brisan::FourCharCode;
using hostsim::CallKind;
using hostsim::Host;

class LinkedModuleState : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestingLinkedModule()) GTEST_SKIP() << "white-box: linked module only";
  }
};

// Calls the module's entry point with a suite list built from the given entries. The status starts
// at 99, which is neither of the values expected below (0 and -1), so an entry point that leaves
// it unwritten fails the check.
int16_t Startup(const std::vector<brisan::SuiteEntry>& entries) {
  hostsim::SuiteListBuffer list(entries);
  int16_t status = 99;
  TestedPluginMain()(1, list.get(), 0, &status);
  return status;
}

TEST_F(LinkedModuleState, PrivateCopiesHoldTheHostsOwnEntries) {
  Host host;
  // Taken before startup, so the private copies are compared with what the host offered, not with
  // tables that startup might have altered.
  const Host::TablesSnapshot before = host.Tables();
  ASSERT_EQ(Startup(host.StandardEntries()), 0);
  for (int index = 0; index < brisan::kBoundSuiteCount; ++index) {
    const auto& wanted = brisan::kSuiteRequirements[index];
    SCOPED_TRACE(wanted.key);
    // Two separate things are kept for a suite: the pointer to the host's live table, and a
    // private copy of its first bytesCopied bytes.
    EXPECT_EQ(brisan::g_liveTables[index], host.Table(wanted.key));
    EXPECT_EQ(std::memcmp(brisan::PrivateCopy(static_cast<brisan::BoundSuiteIndex>(index)),
                          before.at(wanted.key).data(), wanted.bytesCopied),
              0);
  }
}

// Both hosts stay alive through the test, so their tables have distinct addresses and a pointer
// shows which of the two startups bound it.
TEST_F(LinkedModuleState, FailedBindingKeepsTheEarlierSuitesAndLeavesTheRest) {
  Host earlier;
  ASSERT_EQ(Startup(earlier.StandardEntries()), 0);
  Host host;
  auto entries = host.StandardEntries();
  entries.pop_back();  // rsmp, the last suite bound
  ASSERT_EQ(Startup(entries), -1);
  // Relies on kRsmp being the highest suite index: the suites below it were bound from the new
  // host before the missing one ended the startup.
  for (int index = 0; index < brisan::kRsmp; ++index)
    EXPECT_EQ(brisan::g_liveTables[index], host.Table(brisan::kSuiteRequirements[index].key)) << index;
  EXPECT_EQ(brisan::g_liveTables[brisan::kRsmp], earlier.Table(FourCharCode("rsmp")));
}

TEST_F(LinkedModuleState, FindSuiteWithNoEntriesTriesNothing) {
  Host host;
  for (int32_t count : {0, -1, -100}) {
    hostsim::SuiteListBuffer list(host.StandardEntries());
    // The list still holds all its entries and only the count is changed, so binding must go by
    // the count.
    list.get()->count = count;
    int16_t status = 99;
    TestedPluginMain()(1, list.get(), 0, &status);
    EXPECT_EQ(status, -1) << count;
  }
  EXPECT_TRUE(host.recorder().Calls().empty());
}

// At namespace scope because RecordOnly is installed as a plain function pointer and cannot
// capture a local.
std::vector<std::vector<int64_t>> recorded;

void RecordOnly(const void* source, void* destination, int16_t rows, int16_t rowBytes, int32_t sourceRowBytes,
                int32_t destinationRowBytes) {
  recorded.push_back({reinterpret_cast<intptr_t>(source), reinterpret_cast<intptr_t>(destination), rows, rowBytes,
                      sourceRowBytes, destinationRowBytes});
}

struct CopyCase {
  const char* name;
  int32_t rows, columns, elementBytes;
  std::vector<std::vector<int64_t>> pieces;  // (row offset, byte offset, rows, row bytes) per call
};

TEST_F(LinkedModuleState, RectangleCopyIsSplitOnlyWhenItsCountsDoNotFit) {
  // A piece carries its row count and row bytes in 16 bits. 16384 columns of 2 bytes make 32768,
  // one too many, so the first piece takes 32766, the largest whole number of elements, and the
  // second the last 2. Negative counts are pinned: -65535 rows would wrap to 1, and must arrive as
  // -32768.
  const CopyCase cases[] = {
      {"fits", 3, 5, 2, {{0, 0, 3, 10}}},
      {"largest that fits", 32767, 16383, 2, {{0, 0, 32767, 32766}}},
      {"rows over 32767", 32768, 4, 2, {{0, 0, 32767, 8}, {32767, 0, 1, 8}}},
      {"16-bit row of 16384 columns", 2, 16384, 2, {{0, 0, 2, 32766}, {0, 32766, 2, 2}}},
      {"float row of 8192 columns", 1, 8192, 4, {{0, 0, 1, 32764}, {0, 32764, 1, 4}}},
      {"no rows", 0, 5, 2, {{0, 0, 0, 10}}},
      {"no columns", 4, 0, 4, {{0, 0, 4, 0}}},
      {"negative rows whose low bits are positive", -65535, 3, 2, {{0, 0, -32768, 6}}},
      {"negative columns", 2, -32767, 2, {{0, 0, 2, -32768}}},
  };
  StartedModule started;  // binds the linked module to this host
  for (const CopyCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Copies are recorded, not run: the planes here would be huge.
    started.host.SetSlot(FourCharCode("memo"), 1, reinterpret_cast<void*>(&RecordOnly));
    recorded.clear();
    // Neither stride fits 16 bits and their signs differ, so a narrowed or swapped stride shows
    // up.
    const int32_t sourceRowBytes = 70000, destinationRowBytes = -80000;
    // Addresses used as plain numbers; nothing is read or written there because the recording
    // function only stores its arguments.
    auto* source = reinterpret_cast<const uint8_t*>(uintptr_t{1} << 40);
    auto* destination = reinterpret_cast<uint8_t*>(uintptr_t{1} << 41);
    brisan::host::CopyRectangleWhole(source, destination, testCase.rows, testCase.columns, testCase.elementBytes,
                                     sourceRowBytes, destinationRowBytes);
    ASSERT_EQ(recorded.size(), testCase.pieces.size());
    for (size_t i = 0; i < recorded.size(); ++i) {
      const auto& piece = testCase.pieces[i];
      // The offsets need 64 bits: row 32767 at a stride of 70000 lies 2293690000 bytes in, past
      // the 32-bit signed range.
      const std::vector<int64_t> expected = {
          reinterpret_cast<intptr_t>(source) + piece[0] * sourceRowBytes + piece[1],
          reinterpret_cast<intptr_t>(destination) + piece[0] * destinationRowBytes + piece[1],
          piece[2], piece[3], sourceRowBytes, destinationRowBytes};
      EXPECT_EQ(recorded[i], expected) << "piece " << i;
    }
  }
}

}  // namespace
}  // namespace brisan_test
