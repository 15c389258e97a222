/*
 * Loads a module, starts it on a simulated host and keeps the routines its startup installed. The
 * constructor does all of this in order and throws on failure, so a finished ModuleHost has a
 * started module. InModule compares addresses with the load base found there, and Describe and
 * RequireRoutine both rest on that comparison.
 */
#include "tools/module_host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host_slots.h"
#include "tools/errors.h"

namespace brisan_tool {

std::string DefaultModulePath() { return BRISAN_MODULE_PATH; }

namespace {

const char* RoutineName(int filtSlot) {
  namespace slot = brisan::filt_slot;
  switch (filtSlot) {
    case slot::kMedian8: return "Median8";
    case slot::kMedian16: return "Median16";
    case slot::kRangeBlur16: return "RangeBlur16";
    case slot::kRangeBlurFloat: return "RangeBlurFloat";
    case slot::kConvolve16: return "Convolve16";
    case slot::kDiffuseFloat: return "DiffuseFloat";
  }
  return "routine";
}

}  // namespace

ModuleHost::ModuleHost(const std::string& path, bool recordStartup) : path_(path) {
  struct stat info {};
  // A path that is missing or not a regular file is an input error; a library that does not load
  // or start is a Failure.
  if (stat(path.c_str(), &info) != 0) throw InputError("module " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw InputError("module " + path + ": not a file");
  try {
    library_ = std::make_unique<hostsim::ModuleLibrary>(path);
  } catch (const std::exception& error) {
    throw Failure(std::string("cannot load the module: ") + error.what());
  }
  Dl_info where{};
  // If dladdr fails, base_ stays null, InModule is false for every address and RequireRoutine
  // rejects every slot.
  if (dladdr(reinterpret_cast<void*>(library_->pluginMain()), &where) != 0) base_ = where.dli_fbase;
  host_ = std::make_unique<hostsim::Host>();
  // Set before StartModule, or the startup's own calls would miss the setting.
  host_->SetRecording(recordStartup);
  status_ = hostsim::StartModule(library_->pluginMain(), *host_);
  if (status_ != 0) throw Failure("the module's startup failed with status " + std::to_string(status_));
  routines_ = hostsim::InstalledRoutines(host_->Table(brisan::suite::kFilt));
}

bool ModuleHost::InModule(const void* address) const {
  Dl_info where{};
  return address != nullptr && base_ != nullptr && dladdr(address, &where) != 0 && where.dli_fbase == base_;
}

std::string ModuleHost::Describe(const void* address) const {
  char text[64];
  // With base 0x7f0000000000, address 0x7f000001a2b0 becomes module+0x1a2b0.
  if (InModule(address))
    std::snprintf(text, sizeof text, "module+0x%llx",
                  static_cast<unsigned long long>(static_cast<const char*>(address) - static_cast<const char*>(base_)));
  else
    std::snprintf(text, sizeof text, "%p", address);
  return text;
}

void ModuleHost::RequireRoutine(int filtSlot) const {
  const void* address = host_->Slots(brisan::suite::kFilt)[filtSlot];
  if (!InModule(address))
    throw Failure(std::string("the module did not install ") + RoutineName(filtSlot) + " (filt slot " +
                  std::to_string(filtSlot) + " holds " + Describe(address) + ")");
}

}  // namespace brisan_tool
