#include "tools/host_check/framework_check.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "plugin/entry.h"

namespace morla_tools {
namespace {

// The words of a virtual table ahead of its slots: the offset to the top and the typeinfo.
constexpr std::size_t kVtableHeaderWords = 2;

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// The symbol's size in the library that defines it, or 0 when the loader cannot say.
std::size_t SymbolSize(const void* address) {
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 ||
      symbol == nullptr) {
    return 0;
  }
  return symbol->st_size;
}

std::string Count(std::size_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : word.back() == 's' ? "es" : "s");
}

// The undefined strong symbols of a dynamic symbol table, into `needs`.
void ReadUndefined(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data, ModuleNeeds* needs) {
  const std::size_t entries = shdr.sh_size / shdr.sh_entsize;
  for (std::size_t i = 1; i < entries; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
    if (symbol.st_shndx != SHN_UNDEF || GELF_ST_BIND(symbol.st_info) == STB_WEAK) continue;
    const char* name = elf_strptr(elf, shdr.sh_link, symbol.st_name);
    if (name != nullptr && *name != '\0') needs->undefined.emplace_back(name);
  }
}

// The DT_NEEDED libraries of a dynamic section, into `needs`.
void ReadNeeded(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data, ModuleNeeds* needs) {
  const std::size_t entries = shdr.sh_size / shdr.sh_entsize;
  for (std::size_t i = 0; i < entries; ++i) {
    GElf_Dyn entry;
    if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) continue;
    if (entry.d_tag != DT_NEEDED) continue;
    const char* name = elf_strptr(elf, shdr.sh_link, entry.d_un.d_val);
    if (name != nullptr) needs->libraries.emplace_back(name);
  }
}

// The file the loader took for `handle`, which a bare name or a RUNPATH leaves unsaid.
std::string LoadedFrom(void* handle, const std::string& asked) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return asked;
  }
  std::unique_ptr<char, void (*)(void*)> real(realpath(map->l_name, nullptr), std::free);
  return real ? std::string(real.get()) : asked;
}

// The module's undefined symbols that the host must give (its own libraries give the rest),
// and those of them the framework lacks. False with the report's failure set when one of the
// module's libraries cannot be loaded.
bool FindMissing(void* host, const ModuleNeeds& needs, std::size_t* from_host,
                 std::vector<std::string>* missing, CheckReport* report) {
  std::vector<void*> own;
  for (const std::string& library : needs.libraries) {
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      report->failure = "the module's library " + library + " cannot be loaded: " + DlError();
      return false;
    }
    own.push_back(handle);
  }
  for (const std::string& symbol : needs.undefined) {
    bool found = false;
    for (void* handle : own) found = found || dlsym(handle, symbol.c_str()) != nullptr;
    if (found) continue;
    ++*from_host;
    if (dlsym(host, symbol.c_str()) == nullptr) missing->push_back(symbol);
  }
  return true;
}

// What is wrong with one framework class's virtual table, or "" when it has the slots the
// module expects.
std::string LayoutProblem(void* host, const FrameworkClass& c) {
  const void* vtable = dlsym(host, c.vtable);
  if (vtable == nullptr) {
    // Reported with the symbols when the module uses it; a class the module does not use
    // directly is still part of the chain it derives from.
    return c.name + std::string(": no virtual table (") + c.vtable + ")";
  }
  const std::size_t bytes = SymbolSize(vtable);
  const std::size_t expected = (kVtableHeaderWords + c.slots) * sizeof(void*);
  if (bytes == expected) return "";
  return c.name + std::string(": virtual table of ") +
         (bytes == 0 ? std::string("unknown size")
                     : Count(bytes / sizeof(void*) - kVtableHeaderWords, "slot")) +
         ", the module expects " + Count(c.slots, "slot");
}

// A layout line per class that differs, or one line saying they all hold; the count of those
// that differ and the first of them.
std::size_t CheckLayouts(void* host, std::vector<std::string>* lines, std::string* first) {
  std::size_t mismatched = 0;
  for (const FrameworkClass& c : kFrameworkClasses) {
    const std::string line = LayoutProblem(host, c);
    if (line.empty()) continue;
    lines->push_back("layout: " + line);
    if (first->empty()) *first = line;
    ++mismatched;
  }
  if (mismatched == 0) {
    lines->push_back("layout: " + Count(std::size(kFrameworkClasses), "framework class") +
                     ", each virtual table of the slots the module expects");
  }
  return mismatched;
}

// Loads the module over the framework and counts the providers it hands out.
void LoadOverFramework(const std::string& module, CheckReport* report) {
  void* loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    report->failure = "the module does not load over the framework: " + DlError();
    return;
  }
  void* entry = dlsym(loaded, "get_providers");
  if (entry == nullptr) {
    report->failure = "the module has no get_providers";
    return;
  }
  // Only the list's length is read: the providers are released through the module's own code,
  // so this program needs none of the framework's symbols itself.
  const std::size_t providers = reinterpret_cast<GetProvidersFunction>(entry)().size();
  if (providers == 0) {
    report->failure = "the module's get_providers gives no provider";
    return;
  }
  report->lines.push_back("load: the module loads over the framework; get_providers gives " +
                          Count(providers, "provider"));
}

}  // namespace

std::string Demangled(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

bool ReadModuleNeeds(const std::string& module, ModuleNeeds* needs, std::string* error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    *error = std::string("cannot read ELF files: ") + elf_errmsg(-1);
    return false;
  }
  const int fd = open(module.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read the module " + module + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  GElf_Ehdr header;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr ||
      header.e_type != ET_DYN) {
    close(fd);
    *error = "the module " + module + " is no ELF shared object";
    return false;
  }
  bool has_symbols = false;
  for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
       section = elf_nextscn(elf.get(), section)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) continue;
    if (shdr.sh_type == SHT_DYNSYM) {
      has_symbols = true;
      ReadUndefined(elf.get(), shdr, data, needs);
    } else if (shdr.sh_type == SHT_DYNAMIC) {
      ReadNeeded(elf.get(), shdr, data, needs);
    }
  }
  close(fd);
  if (!has_symbols) {
    *error = "the module " + module + " has no dynamic symbol table";
    return false;
  }
  return true;
}

CheckReport CheckHost(const std::string& framework, const std::string& module) {
  CheckReport report;
  std::vector<std::string>& lines = report.lines;
  void* host = dlopen(framework.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (host == nullptr) {
    report.failure = "cannot load the framework library: " + DlError();
    return report;
  }
  lines.push_back("framework: " + LoadedFrom(host, framework));
  ModuleNeeds needs;
  std::string error;
  if (!ReadModuleNeeds(module, &needs, &error)) {
    report.failure = error;
    return report;
  }
  lines.push_back("module: " + module);
  std::size_t from_host = 0;
  std::vector<std::string> missing;
  if (!FindMissing(host, needs, &from_host, &missing, &report)) return report;
  for (const std::string& symbol : missing) {
    lines.push_back("missing: " + Demangled(symbol) + " (" + symbol + ")");
  }
  if (missing.empty()) {
    lines.push_back("symbols: the module needs " + Count(from_host, "symbol") +
                    " from its host; the framework has each");
  }
  std::string first_layout;
  const std::size_t mismatched = CheckLayouts(host, &lines, &first_layout);
  if (!missing.empty()) {
    report.failure = "the framework lacks " + std::to_string(missing.size()) + " of the " +
                     Count(from_host, "symbol") + " the module needs from its host, first " +
                     Demangled(missing.front()) + " (" + missing.front() + ")";
    return report;
  }
  if (mismatched != 0) {
    report.failure = "the framework's class layout differs from the module's: " + first_layout +
                     (mismatched > 1 ? " (and " + std::to_string(mismatched - 1) + " more)" : "");
    return report;
  }
  // Both hold: the module loads over the framework and hands out its providers.
  LoadOverFramework(module, &report);
  return report;
}

}  // namespace morla_tools
