/*
 * Dispatches on the host's selector: startup binds the suites, settles the code path and runs the
 * installers, selectors 0 and 2 succeed without doing work, and any other value reports -30300.
 */
#include "entry/plugin_main.h"

#include "cpu/code_path.h"
#include "entry/installers.h"
#include "entry/suite_binding.h"

namespace {

constexpr int16_t kStatusSuccess = 0;
constexpr int16_t kStatusUnknownSelector = -30300;

enum Selector : int16_t { kSelectorNothing = 0, kSelectorStartup = 1, kSelectorAlsoNothing = 2 };

void Startup(brisan::SuiteList* suites, int16_t* result) {
  *result = static_cast<int16_t>(brisan::BindHostSuites(suites));
  // Binding writes only module-owned storage, so leaving here with -1 means that no live host slot
  // has been changed.
  if (*result != kStatusSuccess) return;
  *result = kStatusSuccess;
  // The code path is fixed here, before any routine can be called.
  brisan::ActiveCodePath();
  for (brisan::Installer install : brisan::kInstallers) install(suites);
  *result = kStatusSuccess;
}

}  // namespace

extern "C" BRISAN_EXPORT void PluginMain(int16_t selector, brisan::SuiteList* suites, intptr_t /*data*/,
                                         int16_t* result) {
  *result = kStatusSuccess;
  switch (selector) {
    case kSelectorNothing:
    case kSelectorAlsoNothing:
      return;
    case kSelectorStartup:
      Startup(suites, result);
      return;
    default:
      *result = kStatusUnknownSelector;
      return;
  }
}
