// Loading morla.so as a host does: dlopen, get_providers, and one device from the provider that
// makes Modbus devices. Any host program in tools/ may use it.
//
// A LoadedModule owns the library, the providers and the device; the device lives until the
// LoadedModule is destroyed, which deletes it before unloading the library.
#ifndef TOOLS_COMMON_MODULE_LOADER_H_
#define TOOLS_COMMON_MODULE_LOADER_H_

#include <memory>
#include <string>
#include <vector>

#include "host/smd_device.h"
#include "tools/common/module_path.h"

namespace morla_tools {

class LoadedModule {
 public:
  LoadedModule() = default;
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Loads the module at `path` and creates its Modbus device. Returns null with a reason naming
  // the module; a file the dynamic loader would crash on (CheckSharedObjectFile) is refused
  // before dlopen. Call once.
  SPModbus* Load(const std::string& path, std::string* error);

  // Another device from the same provider, once loaded, for a host that needs a fresh one (a
  // device builds its document once per round time). The caller deletes it before this
  // LoadedModule goes.
  std::unique_ptr<SPModbus> CreateDevice() const;

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  const SMDSPDeviceProvider* maker_ = nullptr;
  SMDSPDevice* device_ = nullptr;
};

}  // namespace morla_tools

#endif  // TOOLS_COMMON_MODULE_LOADER_H_
