#include "tools/host_check/framework_check.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/entry.h"
#include "tools/common/shared_object_check.h"
#include "tools/host_check/virtual_tables.h"

namespace morla_tools {
namespace {

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

std::string Count(std::size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : word.back() == 's' ? "es" : "s");
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

// A demangled name without libstdc++'s ABI tags and with std::string for its basic_string.
std::string Readable(const std::string& demangled) {
  std::string text = demangled;
  ReplaceAll(&text,
             "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
             "std::string");
  ReplaceAll(&text, "[abi:cxx11]", "");
  return text;
}

// A slot's function as the expectation tables spell it: without the class that defines it.
std::string Operation(const std::string& demangled) {
  const std::string text = Readable(demangled);
  const std::size_t open = text.find('(');
  const std::size_t qualifier = text.rfind("::", open);
  return qualifier == std::string::npos ? text : text.substr(qualifier + 2);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether `symbol` (mangled, empty for a function no symbol names) is what a slot expecting
// `expected` may hold.
bool SlotHolds(const std::string& expected, const std::string& symbol) {
  if (expected == kCompleteDestructor || expected == kDeletingDestructor) {
    return EndsWith(symbol, expected == kCompleteDestructor ? "D1Ev" : "D0Ev");
  }
  if (symbol.empty()) return false;
  const bool pure = expected.front() == kPureMarker;
  if (pure && symbol == "__cxa_pure_virtual") return true;
  return Operation(Demangled(symbol)) == (pure ? expected.substr(1) : expected);
}

std::string Described(const char* expected) {
  return expected[0] == kPureMarker ? std::string(expected + 1) : std::string(expected);
}

// The first slot of `c`'s `table` that holds another function than the module expects, as one
// line; empty when every slot holds its own.
std::string FirstWrongSlot(const FrameworkClass& c, const VirtualTable& table) {
  for (std::size_t slot = 0; slot < c.slot_count; ++slot) {
    const std::vector<std::string>& held = table.held[slot];
    const std::string expected = c.slots[slot];
    // An abstract class's table may leave its destructors empty: no object of it is destroyed
    // through its own table.
    const bool destructor = expected == kCompleteDestructor || expected == kDeletingDestructor;
    if (held.empty() && destructor) continue;
    if (std::any_of(held.begin(), held.end(),
                    [&](const std::string& symbol) { return SlotHolds(expected, symbol); })) {
      continue;
    }
    const std::string what = held.empty() ? "nothing"
                             : held.front().empty()
                                 ? "a function no symbol names"
                                 : Readable(Demangled(held.front())) + " (" + held.front() + ")";
    return c.name + std::string(": slot ") + std::to_string(slot) + " holds " + what +
           ", the module expects " + Described(c.slots[slot]);
  }
  return "";
}

// `c`'s virtual table measured and read slot by slot; one line when it is not the module's.
std::string LayoutMismatch(const FrameworkClass& c,
                           const std::map<std::string, VirtualTable>& tables) {
  const auto found = tables.find(c.vtable);
  if (found == tables.end()) {
    // Reported with the symbols when the module uses it; a class the module does not use
    // directly is still part of the chain it derives from.
    return c.name + std::string(": no virtual table (") + c.vtable + ")";
  }
  const VirtualTable& table = found->second;
  if (table.slots != c.slot_count) {
    return c.name + std::string(": virtual table of ") + Count(table.slots, "slot") +
           ", the module expects " + Count(c.slot_count, "slot");
  }
  return FirstWrongSlot(c, table);
}

}  // namespace

std::string Demangled(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

namespace {

// The undefined, non-weak symbols of the dynamic symbol table `section` of `elf`.
void UndefinedSymbols(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data,
                      std::vector<std::string>* undefined) {
  const std::size_t entries = shdr.sh_size / shdr.sh_entsize;
  for (std::size_t i = 1; i < entries; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
    if (symbol.st_shndx != SHN_UNDEF || GELF_ST_BIND(symbol.st_info) == STB_WEAK) continue;
    const char* name = elf_strptr(elf, shdr.sh_link, symbol.st_name);
    if (name != nullptr && *name != '\0') undefined->emplace_back(name);
  }
}

// The DT_NEEDED libraries of the dynamic section `section` of `elf`.
void NeededLibraries(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data,
                     std::vector<std::string>* libraries) {
  const std::size_t entries = shdr.sh_size / shdr.sh_entsize;
  for (std::size_t i = 0; i < entries; ++i) {
    GElf_Dyn entry;
    if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) continue;
    if (entry.d_tag != DT_NEEDED) continue;
    const char* name = elf_strptr(elf, shdr.sh_link, entry.d_un.d_val);
    if (name != nullptr) libraries->emplace_back(name);
  }
}

}  // namespace

bool ReadModuleNeeds(const std::string& module, ModuleNeeds* needs, std::string* error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    *error = std::string("cannot read ELF files: ") + elf_errmsg(-1);
    return false;
  }
  const int fd = open(module.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot read the module " + module + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  GElf_Ehdr header;
  bool has_symbols = false;
  if (elf && elf_kind(elf.get()) == ELF_K_ELF && gelf_getehdr(elf.get(), &header) != nullptr &&
      header.e_type == ET_DYN) {
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
         section = elf_nextscn(elf.get(), section)) {
      GElf_Shdr shdr;
      if (gelf_getshdr(section, &shdr) == nullptr || shdr.sh_entsize == 0) continue;
      Elf_Data* data = elf_getdata(section, nullptr);
      if (data == nullptr) continue;
      if (shdr.sh_type == SHT_DYNSYM) {
        has_symbols = true;
        UndefinedSymbols(elf.get(), shdr, data, &needs->undefined);
      } else if (shdr.sh_type == SHT_DYNAMIC) {
        NeededLibraries(elf.get(), shdr, data, &needs->libraries);
      }
    }
  }
  elf.reset();
  close(fd);
  if (!has_symbols) {
    *error = "the module " + module + " is no ELF shared object with a dynamic symbol table";
    return false;
  }
  return true;
}

namespace {

// The file the loader took for `host`, which a bare name or a RUNPATH leaves unsaid.
std::string LoadedFrom(void* host, const std::string& framework) {
  link_map* map = nullptr;
  if (dlinfo(host, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    std::unique_ptr<char, void (*)(void*)> real(realpath(map->l_name, nullptr), std::free);
    if (real) return real.get();
  }
  return framework;
}

// Each symbol the module needs from its host, looked up in `host`: the module's own libraries
// give what they define, the host must give the rest. Returns the failure, or "".
std::string CheckSymbols(void* host, const ModuleNeeds& needs, std::vector<std::string>* lines) {
  std::vector<void*> own;
  for (const std::string& library : needs.libraries) {
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      return "the module's library " + library + " cannot be loaded: " + DlError();
    }
    own.push_back(handle);
  }
  std::size_t from_host = 0;
  std::vector<std::string> missing;
  for (const std::string& symbol : needs.undefined) {
    const bool own_library = std::any_of(own.begin(), own.end(), [&](void* handle) {
      return dlsym(handle, symbol.c_str()) != nullptr;
    });
    if (own_library) continue;
    ++from_host;
    if (dlsym(host, symbol.c_str()) == nullptr) missing.push_back(symbol);
  }
  for (const std::string& symbol : missing) {
    lines->push_back("missing: " + Demangled(symbol) + " (" + symbol + ")");
  }
  if (missing.empty()) {
    lines->push_back("symbols: the module needs " + Count(from_host, "symbol") +
                     " from its host; the framework has each");
    return "";
  }
  return "the framework lacks " + std::to_string(missing.size()) + " of the " +
         Count(from_host, "symbol") + " the module needs from its host, first " +
         Demangled(missing.front()) + " (" + missing.front() + ")";
}

// Each framework class's virtual table in the file `framework`, slot by slot. Returns the
// failure, or "".
std::string CheckLayout(const std::string& framework, std::vector<std::string>* lines) {
  std::vector<std::string> vtables;
  for (const FrameworkClass& c : kFrameworkClasses) vtables.emplace_back(c.vtable);
  std::map<std::string, VirtualTable> tables;
  std::string error;
  if (!ReadVirtualTables(framework, vtables, &tables, &error)) {
    return "cannot read the framework's virtual tables: " + error;
  }
  std::size_t mismatched = 0;
  std::string first;
  for (const FrameworkClass& c : kFrameworkClasses) {
    const std::string line = LayoutMismatch(c, tables);
    if (line.empty()) continue;
    lines->push_back("layout: " + line);
    if (first.empty()) first = line;
    ++mismatched;
  }
  if (mismatched == 0) {
    lines->push_back("layout: " + Count(std::size(kFrameworkClasses), "framework class") +
                     ", each virtual table with the module's slots in its order");
    return "";
  }
  return "the framework's class layout differs from the module's: " + first +
         (mismatched > 1 ? " (and " + std::to_string(mismatched - 1) + " more)" : "");
}

// The module loaded over the framework, and its providers counted. Returns the failure, or "".
std::string LoadModule(const std::string& module, std::vector<std::string>* lines) {
  void* loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) return "the module does not load over the framework: " + DlError();
  void* entry = dlsym(loaded, "get_providers");
  if (entry == nullptr) return "the module has no get_providers";
  // Only the list's length is read: the providers are released through the module's own code,
  // so this program needs none of the framework's symbols itself.
  const std::size_t providers = reinterpret_cast<GetProvidersFunction>(entry)().size();
  if (providers == 0) return "the module's get_providers gives no provider";
  lines->push_back("load: the module loads over the framework; get_providers gives " +
                   Count(providers, "provider"));
  return "";
}

}  // namespace

CheckReport CheckHost(const std::string& framework, const std::string& module) {
  CheckReport report;
  // Both files are read before the loader sees either. A bare name is the loader's to find
  // among the system's libraries; its file is read once loaded, for its tables.
  std::string error;
  if (framework.find('/') != std::string::npos && !CheckSharedObjectFile(framework, &error)) {
    report.failure = "cannot load the framework library " + framework + ": " + error;
    return report;
  }
  if (!CheckSharedObjectFile(module, &error)) {
    report.failure = "cannot load the module " + module + ": " + error;
    return report;
  }
  void* host = dlopen(framework.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (host == nullptr) {
    report.failure = "cannot load the framework library: " + DlError();
    return report;
  }
  const std::string loaded_from = LoadedFrom(host, framework);
  report.lines.push_back("framework: " + loaded_from);
  ModuleNeeds needs;
  if (!ReadModuleNeeds(module, &needs, &error)) {
    report.failure = error;
    return report;
  }
  report.lines.push_back("module: " + module);
  // Both the symbols and the layout are reported before either failure is.
  const std::string symbols = CheckSymbols(host, needs, &report.lines);
  const std::string layout = CheckLayout(loaded_from, &report.lines);
  report.failure = !symbols.empty() ? symbols : layout;
  if (report.failure.empty()) report.failure = LoadModule(module, &report.lines);
  return report;
}

}  // namespace morla_tools
