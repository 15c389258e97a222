#include "hostsim/module_library.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace hostsim {

ModuleLibrary::ModuleLibrary(const std::string& path) {
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) throw std::runtime_error("LoadLibrary failed for " + path + ": error " +
                                                  std::to_string(GetLastError()));
  handle_ = module;
  pluginMain_ = reinterpret_cast<brisan::PluginMainFn*>(reinterpret_cast<void*>(GetProcAddress(module, "PluginMain")));
#else
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  pluginMain_ = reinterpret_cast<brisan::PluginMainFn*>(dlsym(handle_, "PluginMain"));
#endif
  if (pluginMain_ == nullptr) throw std::runtime_error(path + " has no PluginMain");
}

ModuleLibrary::~ModuleLibrary() {
  // The host keeps a module loaded once it has installed routines; so do we,
  // since tables of earlier hosts may still point into it.
}

}  // namespace hostsim
