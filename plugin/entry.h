// The module's one export: the host looks get_providers up by its C name after loading morla.so.
#ifndef PLUGIN_ENTRY_H_
#define PLUGIN_ENTRY_H_

#include <memory>
#include <vector>

#include "host/smd_device.h"

// Returns a new list holding one new MORLAProvider; the module keeps no copy.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();

// The signature a host casts the looked-up symbol to.
using GetProvidersFunction = std::vector<std::shared_ptr<Provider>> (*)();

#endif  // PLUGIN_ENTRY_H_
