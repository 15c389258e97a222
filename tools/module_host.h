// The module as a host runs it: the built library loaded with the system
// loader, PluginMain called with the startup selector on the stand-in host,
// and the routines taken from the host's `filt` slots. The tool reaches the
// module's code only this way.
#pragma once

#include <memory>
#include <string>

#include "hostsim/host.h"
#include "hostsim/module_library.h"

namespace brisan_tool {

// The module built beside the tool.
std::string DefaultModulePath();

class ModuleHost {
 public:
  // Loads and starts the module; a missing file is a UsageError, a library
  // that does not load or start is a Failure. With `recordStartup` the host
  // records the calls the startup makes (and keeps recording); otherwise
  // recording is off, as it must be for speed and for calls from many threads.
  explicit ModuleHost(const std::string& path, bool recordStartup = false);

  const std::string& path() const { return path_; }
  hostsim::Host& host() { return *host_; }
  const hostsim::ModuleLibrary& library() const { return *library_; }
  int16_t startupStatus() const { return status_; }

  // The installed routines; each checked to lie in the module's code before
  // it is handed out (a Failure names a slot the startup left alone).
  const hostsim::Routines& routines() const { return routines_; }
  void RequireRoutine(int filtSlot) const;

  // Where an address lies: "module+0x1a2b0", or the bare address.
  std::string Describe(const void* address) const;
  bool InModule(const void* address) const;

 private:
  std::string path_;
  std::unique_ptr<hostsim::ModuleLibrary> library_;
  std::unique_ptr<hostsim::Host> host_;
  hostsim::Routines routines_{};
  int16_t status_ = 0;
  const void* base_ = nullptr;
};

}  // namespace brisan_tool
