/*
 * Keeps one optional loaded library in process-wide state, and an empty slot means the linked
 * module is under test. The accessors branch on that slot, so a load must come before tests ask
 * for paths or start modules. StartedModule then runs the chosen entry point on its own host.
 */
#include "tests/module_under_test.h"

#include <memory>

#include "entry/plugin_main.h"
#include "hostsim/module_library.h"

namespace brisan_test {

namespace {

std::unique_ptr<hostsim::ModuleLibrary>& LoadedLibrary() {
  static std::unique_ptr<hostsim::ModuleLibrary> library;
  return library;
}

std::string& LibraryPath() {
  static std::string path;
  return path;
}

}  // namespace

void LoadModuleUnderTest(const std::string& path) {
  // The new library is constructed before the old one is released; if construction throws, library
  // and path both stay unchanged.
  LoadedLibrary() = std::make_unique<hostsim::ModuleLibrary>(path);
  LibraryPath() = path;
}

bool TestingLinkedModule() { return LoadedLibrary() == nullptr; }

const std::string& TestedLibraryPath() { return LibraryPath(); }

void* TestedLibraryHandle() { return TestingLinkedModule() ? nullptr : LoadedLibrary()->handle(); }

brisan::PluginMainFn* TestedPluginMain() {
  return TestingLinkedModule() ? &::PluginMain : LoadedLibrary()->pluginMain();
}

std::vector<brisan::CodePath> TestedCodePaths() {
  if (!TestingLinkedModule()) return {brisan::ActiveCodePath()};
  std::vector<brisan::CodePath> paths;
  const int best = static_cast<int>(brisan::DetectCodePath());
  // Relies on path values running upward from 0 without gaps: a best of 2 yields 0, 1, 2.
  for (int path = 0; path <= best; ++path) paths.push_back(static_cast<brisan::CodePath>(path));
  return paths;
}

const char* TestedPathName(brisan::CodePath path) {
  return TestingLinkedModule() ? brisan::CodePathName(path) : "the library's own path";
}

// Saves the active path before forcing another, so nested objects must unwind in reverse order.
ScopedCodePath::ScopedCodePath(brisan::CodePath path) : previous_(brisan::ActiveCodePath()) {
  brisan::ForceCodePath(path);
}

ScopedCodePath::~ScopedCodePath() { brisan::ForceCodePath(previous_); }

StartedModule::StartedModule() {
  const int16_t status = hostsim::StartModule(TestedPluginMain(), host);
  EXPECT_EQ(status, 0) << "startup failed";
  routines = hostsim::InstalledRoutines(host.Table(brisan::FourCharCode("filt")));
  // Drops calls recorded during startup, so tests count only those their routine makes.
  host.recorder().Clear();
}

}  // namespace brisan_test
