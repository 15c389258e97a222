// The module as the benchmarks see it: the built library, loaded and started
// on the stand-in host, its routines taken from the `filt` slots.
#pragma once

#include "hostsim/host.h"

namespace brisan_bench {

const hostsim::Routines& Routines();

}  // namespace brisan_bench
