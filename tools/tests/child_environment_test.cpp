// The environment the tests give the programs they start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

// The prefix should include the "=", so that a longer name starting the same way is not counted.
int Occurrences(const std::vector<std::string>& variables, const std::string& prefix) {
  return int(std::count_if(variables.begin(), variables.end(),
                           [&](const std::string& v) { return v.compare(0, prefix.size(), prefix) == 0; }));
}

bool Has(const std::vector<std::string>& variables, const std::string& variable) {
  return std::find(variables.begin(), variables.end(), variable) != variables.end();
}

TEST(ChildEnvironment, SanitizerOptionsAddUpAndOtherVariablesAreReplaced) {
  // Two variables are set here and one is not, so the call meets a list to extend, a value to
  // replace and a name to add.
  setenv("BRISAN_TEST_ASAN_OPTIONS", "inherited=1", 1);
  setenv("BRISAN_TEST_SETTING", "inherited", 1);
  unsetenv("BRISAN_TEST_NEW");
  const std::vector<std::string> variables = ChildEnvironment(
      {"BRISAN_TEST_ASAN_OPTIONS=handle_segv=0", "BRISAN_TEST_SETTING=own", "BRISAN_TEST_NEW=1"});
  EXPECT_TRUE(Has(variables, "BRISAN_TEST_ASAN_OPTIONS=inherited=1:handle_segv=0"));
  EXPECT_TRUE(Has(variables, "BRISAN_TEST_SETTING=own"));
  EXPECT_TRUE(Has(variables, "BRISAN_TEST_NEW=1"));
  // Has would still pass if the inherited entry stayed beside the new one; a count of 1 rules that
  // out.
  for (const char* name : {"BRISAN_TEST_ASAN_OPTIONS=", "BRISAN_TEST_SETTING=", "BRISAN_TEST_NEW="})
    EXPECT_EQ(Occurrences(variables, name), 1) << name;
  // The variables belong to the test process itself, so they are removed before later tests run in
  // it.
  unsetenv("BRISAN_TEST_ASAN_OPTIONS");
  unsetenv("BRISAN_TEST_SETTING");
}

}  // namespace
}  // namespace brisan_tool_test
