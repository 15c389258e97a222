// Loads a built module the way the host does: load the library, find PluginMain.
#pragma once

#include <string>

#include "host/routine_signatures.h"

namespace hostsim {

class ModuleLibrary {
 public:
  // Throws std::runtime_error with the loader's message on failure.
  explicit ModuleLibrary(const std::string& path);
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  brisan::PluginMainFn* pluginMain() const { return pluginMain_; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  brisan::PluginMainFn* pluginMain_ = nullptr;
};

}  // namespace hostsim
