// Startup on arbitrary suite lists and acquisition answers: whatever the
// host hands over, the status is one of the three, a failed startup leaves
// every host table as it was, and a successful one writes exactly the seven
// slots.
#include <cstdint>
#include <vector>

#include "entry/plugin_main.h"
#include "hostsim/host.h"
#include "tests/fuzz/fuzz_input.h"

using brisan_fuzz::Input;
using brisan_fuzz::Require;

// The input bytes build a suite list, then one possible acquisition answer per wanted suite, then
// a selector. Tables are snapshotted just before the call, and the checks afterwards depend on the
// selector and the status. Once the bytes run out, further reads give zero, so every input is
// usable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  hostsim::Host host;
  host.SetRecording(false);
  const auto& wanted = hostsim::WantedSuites();
  std::vector<brisan::SuiteEntry> entries;
  const int count = input.Byte() % 14;
  for (int i = 0; i < count; ++i) {
    const uint8_t choice = input.Byte();
    const auto& spec = wanted[choice % wanted.size()];
    brisan::SuiteEntry entry{spec.key, spec.version, spec.revision, host.Table(spec.key)};
    if (choice & 0x08) entry.key ^= input.Byte();                                // another key
    if (choice & 0x10) entry.version = static_cast<int16_t>(spec.version + (input.Byte() % 3) - 1);
    // Gives -2 to 2 around the minimum, so both sides of the limit come up often. Bit 0x40 then
    // overrides this with any 16-bit value.
    if (choice & 0x20) entry.revision = static_cast<uint16_t>(spec.revision + (input.Byte() % 5) - 2);
    if (choice & 0x40) entry.revision = input.Word();
    entries.push_back(entry);
  }
  for (const auto& spec : wanted) {
    const uint8_t answer = input.Byte();
    if (answer & 1) {
      hostsim::AcquisitionAnswer offered;
      // Each bit steers one part of the answer. With 15, for example, the host accepts, hands over
      // an entry, and that entry is one version too low but has the exact revision.
      offered.result = answer & 2;
      offered.setEntry = answer & 4;
      offered.entry = {spec.key, static_cast<int16_t>(spec.version - ((answer >> 3) & 1)),
                       static_cast<uint16_t>(spec.revision - ((answer >> 4) & 1)), host.Table(spec.key)};
      host.OfferForAcquisition(spec.key, offered);
    }
  }
  // Three byte values in four run a startup; the rest take any selector. Exhausted input gives
  // selector 0.
  const int16_t selector = static_cast<int16_t>(input.Byte() % 4 == 0 ? input.Word() : 1);
  hostsim::SuiteListBuffer list(entries);
  const hostsim::Host::TablesSnapshot before = host.Tables();
  int16_t status = 77;
  PluginMain(selector, list.get(), 0, &status);
  if (selector == 0 || selector == 2) Require(status == 0);
  else if (selector != 1) Require(status == -30300);
  else Require(status == 0 || status == -1);
  // Selectors 0 and 2 also return 0 but install nothing, so the status alone cannot decide which
  // check applies.
  if (status != 0 || selector != 1) {
    Require(host.Tables() == before);
  } else {
    hostsim::Host::TablesSnapshot after = host.Tables();
    const uint32_t filt = brisan::FourCharCode("filt"), core = brisan::FourCharCode("core");
    for (int slot : {22, 71, 108, 155, 156, 174}) {
      Require(after[filt][slot] != before.at(filt)[slot]);
      // Putting the old value back lets the final comparison cover all the other slots.
      after[filt][slot] = before.at(filt)[slot];
    }
    Require(after[core][3] != before.at(core)[3]);
    after[core][3] = before.at(core)[3];
    Require(after == before);
  }
  return 0;
}
