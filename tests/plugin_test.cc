// The module as the host loads it: dlopen, get_providers, create, and a round through the pump.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "device/morla_provider.h"
#include "plugin/entry.h"
#include "tests/fake_host.h"

namespace morla_test {
namespace {

TEST(PluginTest, EachCallGivesANewListWithOneNewProvider) {
  auto first = get_providers();
  auto second = get_providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_EQ(first[0].use_count(), 1);
  EXPECT_NE(dynamic_cast<MORLAProvider*>(first[0].get()), nullptr);
}

TEST(PluginTest, DevicesAreIndependentAndOutliveTheirProvider) {
  std::unique_ptr<SMDSPDevice> a, b;
  {
    auto providers = get_providers();
    auto* provider = dynamic_cast<SMDSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(provider, nullptr);
    a.reset(provider->create());
    b.reset(provider->create());
  }  // the list and the provider are gone
  ASSERT_NE(a.get(), b.get());
  EXPECT_EQ(b->DeviceType(), "morla");
  a.reset();
  EXPECT_EQ(b->DeviceType(), "morla");
  EXPECT_EQ(b->RefreshStatus(), 1);
}

// Loads the built morla.so as a host does and drives one full round through it.
TEST(PluginTest, LoadedModuleRunsARound) {
  const char* path = std::getenv("MORLA_MODULE");
  ASSERT_NE(path, nullptr) << "MORLA_MODULE names the built morla.so";
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto entry = reinterpret_cast<GetProvidersFunction>(dlsym(handle, "get_providers"));
  ASSERT_NE(entry, nullptr) << dlerror();
  {
    auto providers = entry();
    ASSERT_EQ(providers.size(), 1u);
    auto* provider = dynamic_cast<SMDSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(provider, nullptr);
    std::unique_ptr<SMDSPDevice> device(provider->create());
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    ASSERT_NE(modbus, nullptr);

    std::vector<std::string> events;
    RecordingHost host(&events);
    MemoryLink link(&events);
    link.registers[768] = 235;
    modbus->InstallHostServices(&host);
    modbus->InstallModbusLink(&link);
    modbus->data_id_ = 3;
    ScopedWorkDir dir;
    CaptureStdout([&] {
      modbus->InitSetting(Json::Value(Json::objectValue));
      modbus->RefreshStatus();
      EXPECT_EQ(modbus->ServeRequests().kind, SPModbus::Outcome::kEnded);
    });
    EXPECT_EQ(link.transactions.size(), 15u);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].code, 5156);
    ASSERT_EQ(host.sent[0].record.size(), 1031u);
    EXPECT_EQ(host.sent[0].record[0], 3);
    EXPECT_EQ(host.sent[0].record[356], 235);  // register 768
    EXPECT_EQ(host.histories.size(), 1u);
  }
  dlclose(handle);
}

}  // namespace
}  // namespace morla_test
