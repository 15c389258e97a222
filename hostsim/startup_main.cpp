// Loads a built module as the host does, runs startup on the stand-in host
// and prints what it installed.
#include <cstdio>
#include <exception>

#include "host/host_slots.h"
#include "hostsim/host.h"
#include "hostsim/module_library.h"

// Exits with 2 for a wrong argument count, 1 when loading fails or startup reports a nonzero
// status, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  try {
    hostsim::ModuleLibrary library(argv[1]);
    // Has to exist before StartModule, because its constructor makes it the active host that
    // records the module's calls.
    hostsim::Host host;
    const int16_t status = hostsim::StartModule(library.pluginMain(), host);
    std::printf("%s: startup status %d\n", argv[1], status);
    if (status != 0) return 1;
    const uint32_t filt = brisan::FourCharCode("filt");
    // These numbers repeat the filt_slot constants and must change with them.
    const struct {
      int slot;
      const char* name;
    } routines[] = {{22, "Median8"}, {71, "Median16"}, {108, "Convolve16"}, {155, "RangeBlurFloat"},
                    {156, "RangeBlur16"}, {174, "DiffuseFloat"}};
    // A slot that startup left alone would print its sentinel value here.
    for (const auto& routine : routines)
      std::printf("  filt slot %3d: %-15s at %p\n", routine.slot, routine.name, host.Slots(filt)[routine.slot]);
    std::printf("  core slot   3: pass-through at %p\n", host.Slots(brisan::FourCharCode("core"))[3]);
    // Recording is on by default, so the total covers every recorded call since the host was
    // built.
    std::printf("  host calls during startup: %zu (memo slot 0 block copy: %zu)\n", host.recorder().Calls().size(),
                host.recorder().Count(hostsim::CallKind::kBlockCopy));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
