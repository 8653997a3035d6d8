// The virtual tables a shared library defines, read from its file: for each table its slots and
// the functions its relocations put in them, as the loader will fill them. Read from the
// relocations rather than from the loaded library's addresses, since functions of the same code
// share an address (identical code folding) and only the relocation says which one a slot means.
#ifndef TOOLS_HOST_CHECK_VIRTUAL_TABLES_H_
#define TOOLS_HOST_CHECK_VIRTUAL_TABLES_H_

#include <map>
#include <string>
#include <vector>

namespace morla_tools {

// The words of a virtual table ahead of its slots: the offset to the top and the typeinfo.
constexpr std::size_t kVtableHeaderWords = 2;

struct VirtualTable {
  std::size_t slots = 0;  // from the table symbol's size, less the two header words
  // Per slot, the mangled names of the function it holds: one for a relocation against a symbol,
  // every symbol at the address for a relative one; empty for an empty (null) slot.
  std::vector<std::vector<std::string>> held;
};

// Reads the tables named in `symbols` (mangled, e.g. "_ZTV8SPModbus") from the shared library
// at `path`; a name the library does not define is left out of `tables`. False with a one-line
// reason when the file cannot be read as ELF.
bool ReadVirtualTables(const std::string& path, const std::vector<std::string>& symbols,
                       std::map<std::string, VirtualTable>* tables, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_HOST_CHECK_VIRTUAL_TABLES_H_
