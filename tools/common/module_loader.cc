#include "tools/common/module_loader.h"

#include <dlfcn.h>

#include "plugin/entry.h"
#include "tools/common/shared_object_check.h"

namespace morla_tools {

LoadedModule::~LoadedModule() {
  delete device_;
  providers_.clear();
  if (handle_ != nullptr) dlclose(handle_);
}

SPModbus* LoadedModule::Load(const std::string& path, std::string* error) {
  std::string reason;
  if (!CheckSharedObjectFile(path, &reason)) {
    *error = "cannot load the module " + path + ": " + reason;
    return nullptr;
  }
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    *error = "cannot load the module " + path + ": " + dlerror();
    return nullptr;
  }
  const auto get_providers =
      reinterpret_cast<GetProvidersFunction>(dlsym(handle_, "get_providers"));
  if (get_providers == nullptr) {
    *error = "the module " + path + " has no get_providers";
    return nullptr;
  }
  providers_ = get_providers();
  for (const std::shared_ptr<Provider>& provider : providers_) {
    const auto* maker = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
    if (maker == nullptr) continue;
    device_ = maker->create();
    auto* modbus = dynamic_cast<SPModbus*>(device_);
    if (modbus != nullptr) {
      maker_ = maker;
      return modbus;
    }
  }
  *error = "the module " + path + " provides no Modbus device";
  return nullptr;
}

std::unique_ptr<SPModbus> LoadedModule::CreateDevice() const {
  if (maker_ == nullptr) return nullptr;
  std::unique_ptr<SMDSPDevice> device(maker_->create());
  if (dynamic_cast<SPModbus*>(device.get()) == nullptr) return nullptr;
  return std::unique_ptr<SPModbus>(static_cast<SPModbus*>(device.release()));
}

}  // namespace morla_tools
