// Loads morla.so as a host does (dlopen, get_providers), configures its device for one settings
// mode and runs poll rounds against the in-memory link: the workload whose instructions the qemu
// counter splits between the module's code and the host's. With "803" the host first takes the
// document's address, as a host that reads the document in place does.
//   morla-module-loop MODULE MODE ROUNDS [drift] [803]
#include <dlfcn.h>
#include <json/reader.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "bench/bench_setup.h"
#include "control/commands.h"
#include "plugin/entry.h"

int main(int argc, char** argv) {
  bool drift = false, handed_out = false;
  for (int i = 4; i < argc; ++i) {
    drift |= std::strcmp(argv[i], "drift") == 0;
    handed_out |= std::strcmp(argv[i], "803") == 0;
  }
  if (argc < 4 || argc - 4 != int{drift} + int{handed_out}) {
    std::fprintf(stderr, "usage: %s MODULE MODE ROUNDS [drift] [803]\n", argv[0]);
    return 2;
  }
  const int mode = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  const auto get_providers = reinterpret_cast<GetProvidersFunction>(dlsym(handle, "get_providers"));
  if (get_providers == nullptr) {
    std::fprintf(stderr, "%s has no get_providers\n", argv[1]);
    return 1;
  }
  morla_bench::BenchWorkDir dir;
  morla_bench::BenchUnit link;
  std::unique_ptr<SPModbus> device;
  {
    std::vector<std::shared_ptr<Provider>> providers = get_providers();
    const auto* maker = dynamic_cast<const SMDSPDeviceProvider*>(providers.at(0).get());
    device.reset(dynamic_cast<SPModbus*>(maker->create()));
  }
  device->data_id_ = 1;
  device->InstallModbusLink(&link);
  Json::Value settings;
  std::istringstream(morla_bench::SettingsJson(mode)) >> settings;
  morla_bench::QuietStdout quiet;
  device->InitSetting(settings);
  if (handed_out) {
    const Json::Value* document = nullptr;
    int length = 0;
    if (device->DeviceIoControl(morla::kDocumentRefCommand, nullptr, 0, &document, sizeof document,
                                length) != 0) {
      return 1;
    }
  }
  for (int i = 0; i < rounds; ++i) {
    if (drift) link.Drift();
    if (!morla_bench::RunRound(*device)) return 1;
  }
  device.reset();
  dlclose(handle);
  return 0;
}
