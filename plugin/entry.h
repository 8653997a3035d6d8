// The module's entry point: the host looks get_providers up by its C name after loading morla.so
// (plugin/exports.map lists all that morla.so exports).
#ifndef PLUGIN_ENTRY_H_
#define PLUGIN_ENTRY_H_

#include <memory>
#include <vector>

#include "host/smd_device.h"

// Returns a new list holding one new MORLAProvider; the module keeps no copy. The host looks the
// function up by its C name and calls it as C++, so the C++ result type is part of the contract.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The signature a host casts the looked-up symbol to.
using GetProvidersFunction = std::vector<std::shared_ptr<Provider>> (*)();

#endif  // PLUGIN_ENTRY_H_
