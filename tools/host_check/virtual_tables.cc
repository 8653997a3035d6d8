#include "tools/host_check/virtual_tables.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace morla_tools {
namespace {

struct SymbolTable {
  Elf_Data* data = nullptr;
  std::size_t link = 0;   // the section of its names
  std::size_t count = 0;  // entries
};

struct Table {
  std::string name;
  GElf_Addr start = 0;  // the first slot's address
  VirtualTable* table = nullptr;
};

class ElfFile {
 public:
  ElfFile(int fd, Elf* elf) : fd_(fd), elf_(elf) {}
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  Elf* get() const { return elf_; }

 private:
  int fd_;
  Elf* elf_;
};

SymbolTable SymbolsOf(Elf_Scn* section) {
  SymbolTable symbols;
  GElf_Shdr shdr;
  if (section == nullptr || gelf_getshdr(section, &shdr) == nullptr || shdr.sh_entsize == 0) {
    return symbols;
  }
  symbols.data = elf_getdata(section, nullptr);
  symbols.link = shdr.sh_link;
  symbols.count = symbols.data != nullptr ? symbols.data->d_size / shdr.sh_entsize : 0;
  return symbols;
}

std::string NameOf(Elf* elf, const SymbolTable& symbols, std::size_t index) {
  GElf_Sym symbol;
  if (symbols.data == nullptr || index >= symbols.count ||
      gelf_getsym(symbols.data, static_cast<int>(index), &symbol) == nullptr) {
    return "";
  }
  const char* name = elf_strptr(elf, symbols.link, symbol.st_name);
  return name != nullptr ? name : "";
}

// The functions defined at each address, from the dynamic and (where kept) the full symbol table.
std::multimap<GElf_Addr, std::string> FunctionsByAddress(Elf* elf,
                                                         const std::vector<SymbolTable>& tables) {
  std::multimap<GElf_Addr, std::string> functions;
  for (const SymbolTable& symbols : tables) {
    for (std::size_t i = 1; i < symbols.count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(symbols.data, static_cast<int>(i), &symbol) == nullptr) continue;
      if (symbol.st_shndx == SHN_UNDEF || GELF_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
      const char* name = elf_strptr(elf, symbols.link, symbol.st_name);
      if (name != nullptr && *name != '\0') functions.emplace(symbol.st_value, name);
    }
  }
  return functions;
}

// The word the file holds at `address` (a REL relocation's addend), or 0 when no section has it.
GElf_Addr WordAt(Elf* elf, GElf_Addr address, std::size_t word) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr || shdr.sh_type != SHT_PROGBITS) continue;
    if (address < shdr.sh_addr || address - shdr.sh_addr + word > shdr.sh_size) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    const GElf_Addr at = address - shdr.sh_addr;
    if (data == nullptr || data->d_buf == nullptr || at + word > data->d_size) return 0;
    std::uint64_t value = 0;
    std::memcpy(&value, static_cast<const char*>(data->d_buf) + at, word);  // little-endian
    return word == 4 ? static_cast<std::uint32_t>(value) : value;
  }
  return 0;
}

struct Relocation {
  GElf_Addr offset;
  std::size_t symbol;
  GElf_Sxword addend;
  bool has_addend;
};

void ApplyRelocation(Elf* elf, const Relocation& r, const std::vector<Table>& tables,
                     const SymbolTable& symbols,
                     const std::multimap<GElf_Addr, std::string>& functions, std::size_t word) {
  for (const Table& t : tables) {
    if (r.offset < t.start || (r.offset - t.start) % word != 0) continue;
    const std::size_t slot = (r.offset - t.start) / word;
    if (slot >= t.table->slots) continue;
    std::vector<std::string>& held = t.table->held[slot];
    held.clear();
    if (r.symbol != 0) {
      held.push_back(NameOf(elf, symbols, r.symbol));
      return;
    }
    const GElf_Addr target =
        r.has_addend ? static_cast<GElf_Addr>(r.addend) : WordAt(elf, r.offset, word);
    const auto range = functions.equal_range(target);
    for (auto it = range.first; it != range.second; ++it) held.push_back(it->second);
    if (held.empty()) held.push_back("");  // a function no symbol names
    return;
  }
}

// The entry `i` of a relocation section of `type` (SHT_RELA or SHT_REL); false when unreadable.
bool ReadRelocation(Elf_Data* data, GElf_Word type, std::size_t i, Relocation* r) {
  if (type == SHT_RELA) {
    GElf_Rela rela;
    if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) return false;
    *r = {rela.r_offset, static_cast<std::size_t>(GELF_R_SYM(rela.r_info)), rela.r_addend, true};
    return true;
  }
  GElf_Rel rel;
  if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) return false;
  *r = {rel.r_offset, static_cast<std::size_t>(GELF_R_SYM(rel.r_info)), 0, false};
  return true;
}

// The dynamic symbol table, and every symbol table the file keeps.
SymbolTable SymbolTables(Elf* elf, std::vector<SymbolTable>* all) {
  SymbolTable dynamic;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr) continue;
    if (shdr.sh_type == SHT_DYNSYM) dynamic = SymbolsOf(section);
    if (shdr.sh_type == SHT_DYNSYM || shdr.sh_type == SHT_SYMTAB)
      all->push_back(SymbolsOf(section));
  }
  return dynamic;
}

// The tables among `symbols` that the library defines, each entered in `tables` with its slots.
std::vector<Table> DefinedTables(Elf* elf, const SymbolTable& dynamic,
                                 const std::vector<std::string>& symbols, std::size_t word,
                                 std::map<std::string, VirtualTable>* tables) {
  std::vector<Table> wanted;
  for (std::size_t i = 1; i < dynamic.count; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(dynamic.data, static_cast<int>(i), &symbol) == nullptr) continue;
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_size < kVtableHeaderWords * word) continue;
    const std::string name = NameOf(elf, dynamic, i);
    if (std::find(symbols.begin(), symbols.end(), name) == symbols.end()) continue;
    VirtualTable& table = (*tables)[name];
    table.slots = symbol.st_size / word - kVtableHeaderWords;
    table.held.assign(table.slots, {});
    wanted.push_back({name, symbol.st_value + kVtableHeaderWords * word, &table});
  }
  return wanted;
}

// Every relocation of the file that writes a slot of `wanted` names that slot's function.
void ApplyRelocations(Elf* elf, const std::vector<Table>& wanted,
                      const std::multimap<GElf_Addr, std::string>& functions, std::size_t word) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr || shdr.sh_entsize == 0) continue;
    if (shdr.sh_type != SHT_RELA && shdr.sh_type != SHT_REL) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) continue;
    const SymbolTable against = SymbolsOf(elf_getscn(elf, shdr.sh_link));
    const std::size_t entries = data->d_size / shdr.sh_entsize;
    for (std::size_t i = 0; i < entries; ++i) {
      Relocation r{};
      if (ReadRelocation(data, shdr.sh_type, i, &r)) {
        ApplyRelocation(elf, r, wanted, against, functions, word);
      }
    }
  }
}

}  // namespace

bool ReadVirtualTables(const std::string& path, const std::vector<std::string>& symbols,
                       std::map<std::string, VirtualTable>* tables, std::string* error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    *error = std::string("cannot read ELF files: ") + elf_errmsg(-1);
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  ElfFile file(fd, elf_begin(fd, ELF_C_READ, nullptr));
  Elf* elf = file.get();
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    *error = path + " is no ELF file";
    return false;
  }
  const std::size_t word = gelf_fsize(elf, ELF_T_ADDR, 1, EV_CURRENT);
  std::vector<SymbolTable> all;
  const SymbolTable dynamic = SymbolTables(elf, &all);
  const std::vector<Table> wanted = DefinedTables(elf, dynamic, symbols, word, tables);
  if (!wanted.empty()) ApplyRelocations(elf, wanted, FunctionsByAddress(elf, all), word);
  return true;
}

}  // namespace morla_tools
