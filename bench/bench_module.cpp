/*
 * The first call loads and starts the module, and later calls return the same static routines, so
 * the benchmarks share one instance; a nonzero start result ends the process with status 1.
 */
#include "bench/bench_module.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/host_records.h"
#include "hostsim/module_library.h"

namespace brisan_bench {

const hostsim::Routines& Routines() {
  static hostsim::Host* host = nullptr;
  static hostsim::Routines routines{};
  if (host == nullptr) {
    static hostsim::ModuleLibrary library(BRISAN_MODULE_PATH);
    host = new hostsim::Host();
    host->SetRecording(false);
    if (hostsim::StartModule(library.pluginMain(), *host) != 0) {
      std::fprintf(stderr, "module startup failed\n");
      std::exit(1);
    }
    routines = hostsim::InstalledRoutines(host->Table(brisan::FourCharCode("filt")));
  }
  return routines;
}

}  // namespace brisan_bench
