// morla.so as a controller's host sees it: what it needs from the host and exports to it, an
// exception caught by type across the boundary, and a module that is really gone after dlclose.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <boost/property_tree/exceptions.hpp>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/entry.h"
#include "tests/fake_host.h"

namespace morla_test {
namespace {

std::string ModulePath() {
  const char* path = std::getenv("MORLA_MODULE");
  return path == nullptr ? std::string() : path;
}

// The dynamic section of an ELF file of this build's class, read from its section headers.
struct DynamicView {
  std::set<std::string> defined;  // defined global, weak and unique symbols
  std::set<std::string> unique;   // STB_GNU_UNIQUE among them
  std::vector<std::string> needed;
  std::string error;
};

DynamicView ReadDynamic(const std::string& path) {
  DynamicView view;
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(ElfW(Ehdr)) || file.compare(0, SELFMAG, ELFMAG) != 0) {
    view.error = path + ": not an ELF file";
    return view;
  }
  const char* base = file.data();
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
  if (header->e_shoff + std::size_t{header->e_shnum} * sizeof(ElfW(Shdr)) > file.size()) {
    view.error = path + ": section headers outside the file";
    return view;
  }
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const ElfW(Shdr)& section = sections[i];
    if (section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC) continue;
    const char* strings = base + sections[section.sh_link].sh_offset;
    if (section.sh_type == SHT_DYNSYM) {
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(base + section.sh_offset);
      for (std::size_t s = 0; s < section.sh_size / sizeof(ElfW(Sym)); ++s) {
        // The binding is the high nibble of st_info in both ELF classes.
        const unsigned binding = ELF32_ST_BIND(symbols[s].st_info);
        if (symbols[s].st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
        view.defined.insert(strings + symbols[s].st_name);
        if (binding == STB_GNU_UNIQUE) view.unique.insert(strings + symbols[s].st_name);
      }
    } else {
      const auto* entries = reinterpret_cast<const ElfW(Dyn)*>(base + section.sh_offset);
      for (std::size_t e = 0; e < section.sh_size / sizeof(ElfW(Dyn)); ++e) {
        if (entries[e].d_tag == DT_NEEDED) view.needed.push_back(strings + entries[e].d_un.d_val);
      }
    }
  }
  return view;
}

std::string Join(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text;
}

// The framework comes from the loading host, and the host sees only the entry point and the
// type information of the exception it catches from InitSetting.
TEST(ModuleBoundaryTest, NeedsNoFrameworkLibraryAndExportsOnlyTheEntryAndCaughtException) {
  const std::string path = ModulePath();
  ASSERT_FALSE(path.empty()) << "MORLA_MODULE names the built morla.so";
  const DynamicView view = ReadDynamic(path);
  ASSERT_TRUE(view.error.empty()) << view.error;
  ASSERT_FALSE(view.needed.empty()) << path << ": no dynamic section read";
  for (const std::string& library : view.needed) {
    EXPECT_EQ(library.find("smdhost"), std::string::npos) << path << " needs " << library;
  }
  const std::set<std::string> expected = {
      "get_providers",
      "_ZTIN5boost13property_tree14ptree_bad_pathE",  // typeinfo for ptree_bad_path
      "_ZTSN5boost13property_tree14ptree_bad_pathE",  // its name
  };
  EXPECT_EQ(view.defined, expected) << path << " exports:" << Join(view.defined);
  EXPECT_TRUE(view.unique.empty()) << path << " has unique objects:" << Join(view.unique);
}

struct LoadedModule {
  explicit LoadedModule(const std::string& path)
      : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedModule() {
    if (handle != nullptr) dlclose(handle);
  }
  // A new device of the module's only provider, or null.
  SPModbus* Create() {
    auto entry = reinterpret_cast<GetProvidersFunction>(dlsym(handle, "get_providers"));
    if (entry == nullptr) return nullptr;
    auto providers = entry();
    auto* provider =
        providers.empty() ? nullptr : dynamic_cast<SMDSPDeviceProvider*>(providers[0].get());
    return provider == nullptr ? nullptr : dynamic_cast<SPModbus*>(provider->create());
  }
  void* handle;
};

// An INI settings file without its sections ends InitSetting with ptree_bad_path, which a host
// built on its own catches by that type.
TEST(ModuleBoundaryTest, HostCatchesTheSettingsFilesMissingSectionAsPtreeBadPath) {
  LoadedModule module(ModulePath());
  ASSERT_NE(module.handle, nullptr) << dlerror();
  std::unique_ptr<SPModbus> device(module.Create());
  ASSERT_NE(device, nullptr);
  std::vector<std::string> events;
  RecordingHost host(&events);
  device->InstallHostServices(&host);
  ScopedWorkDir dir;
  dir.Write("ini/morla.ini", "[unrelated]\nkey=1\n");

  std::string caught;
  CaptureStdout([&] {
    try {
      device->InitSetting(Json::Value(Json::objectValue));
      caught = "nothing";
    } catch (const boost::property_tree::ptree_bad_path& e) {
      caught = std::string("ptree_bad_path: ") + e.what();
    } catch (const std::exception& e) {
      caught = std::string("another exception: ") + e.what();
    }
  });
  EXPECT_EQ(caught.rfind("ptree_bad_path: ", 0), 0u) << caught;
  EXPECT_NE(caught.find("ini/morla.ini"), std::string::npos) << caught;
}

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

// A host that reloads its drivers gets the new code: after a round through the module and
// dlclose, nothing of it stays mapped.
TEST(ModuleBoundaryTest, ModuleIsUnmappedAfterDlclose) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(ModulePath().c_str(), resolved), nullptr) << ModulePath();
  const std::string path = resolved;
  ASSERT_FALSE(Mapped(path)) << path << " mapped before the test loaded it";
  {
    LoadedModule module(path);
    ASSERT_NE(module.handle, nullptr) << dlerror();
    ASSERT_TRUE(Mapped(path));
    std::unique_ptr<SPModbus> device(module.Create());
    ASSERT_NE(device, nullptr);
    std::vector<std::string> events;
    RecordingHost host(&events);
    MemoryLink link(&events);
    device->InstallHostServices(&host);
    device->InstallModbusLink(&link);
    ScopedWorkDir dir;
    CaptureStdout([&] {
      device->InitSetting(Json::Value(Json::objectValue));
      device->RefreshStatus();
      device->ServeRequests();
    });
    EXPECT_EQ(host.sent.size(), 1u);
  }
  EXPECT_FALSE(Mapped(path)) << path << " still mapped after dlclose";
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << path << " still loaded";
}

}  // namespace
}  // namespace morla_test
