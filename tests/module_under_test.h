// Which module the tests exercise: the one linked into the test program, or
// a built library (--module=PATH) loaded the way the host loads it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "cpu/code_path.h"
#include "host/routine_signatures.h"
#include "hostsim/host.h"

namespace brisan_test {

bool TestingLinkedModule();
// The library under test (only when not testing the linked module).
const std::string& TestedLibraryPath();
void* TestedLibraryHandle();
brisan::PluginMainFn* TestedPluginMain();

// Every code path this processor can run for the linked module; only the
// path the library picks for itself otherwise.
std::vector<brisan::CodePath> TestedCodePaths();
const char* TestedPathName(brisan::CodePath path);

// Forces a code path on the linked module for the life of the object.
class ScopedCodePath {
 public:
  explicit ScopedCodePath(brisan::CodePath path);
  ~ScopedCodePath();

 private:
  brisan::CodePath previous_;
};

// Runs `body` once on each tested code path, with that path forced and named
// in any failure: `body()` or `body(path)`. A fatal failure (an ASSERT) ends
// the run, as it ends the test.
template <typename Body>
void ForEachTestedCodePath(Body&& body) {
  for (brisan::CodePath path : TestedCodePaths()) {
    ScopedCodePath use(path);
    SCOPED_TRACE(TestedPathName(path));
    if constexpr (std::is_invocable_v<Body&, brisan::CodePath>)
      body(path);
    else
      body();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A fresh stand-in host with the module started on it.
class StartedModule {
 public:
  StartedModule();
  hostsim::Host host;
  hostsim::Routines routines{};
};

}  // namespace brisan_test
