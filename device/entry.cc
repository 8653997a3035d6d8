#include "plugin/entry.h"

#include "device/morla_provider.h"

std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<MORLAProvider>());
  return providers;
}
