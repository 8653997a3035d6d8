#include "tools/common/shared_object_check.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace morla_tools {
namespace {

// This machine as an ELF header names it: the class and byte order of its pointers and words,
// and the architecture the compiler builds for.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#else
#error "the ELF machine of this architecture is not known here"
#endif

struct MachineName {
  int machine;
  const char* name;
};
// clang-format off
constexpr MachineName kMachineNames[] = {
    {EM_386,     "x86"},
    {EM_X86_64,  "x86-64"},
    {EM_ARM,     "ARM"},
    {EM_AARCH64, "AArch64"},
};
// clang-format on

std::string Machine(unsigned char elf_class, int machine) {
  std::string text = elf_class == ELFCLASS64 ? "64-bit " : elf_class == ELFCLASS32 ? "32-bit " : "";
  for (const MachineName& m : kMachineNames) {
    if (m.machine == machine) return text + m.name;
  }
  return text + "machine " + std::to_string(machine);
}

// A table the dynamic section points to: its address, and the tag of its size in bytes (0 when
// the size comes from elsewhere: symbols from the hash tables, code from the segment).
struct DynamicTable {
  ElfW(Sxword) address_tag;
  ElfW(Sxword) size_tag;
  const char* name;
};
// clang-format off
constexpr DynamicTable kDynamicTables[] = {
    // address           size                  what
    {DT_STRTAB,          DT_STRSZ,             "string table"},
    {DT_SYMTAB,          0,                    "symbol table"},
    {DT_HASH,            0,                    "hash table"},
    {DT_GNU_HASH,        0,                    "GNU hash table"},
    {DT_RELA,            DT_RELASZ,            "relocations"},
    {DT_REL,             DT_RELSZ,             "relocations"},
    {DT_JMPREL,          DT_PLTRELSZ,          "PLT relocations"},
    {DT_INIT_ARRAY,      DT_INIT_ARRAYSZ,      "constructors"},
    {DT_FINI_ARRAY,      DT_FINI_ARRAYSZ,      "destructors"},
    {DT_PREINIT_ARRAY,   DT_PREINIT_ARRAYSZ,   "pre-constructors"},
    {DT_INIT,            0,                    "initialisation code"},
    {DT_FINI,            0,                    "termination code"},
    {DT_VERSYM,          0,                    "symbol versions"},
    {DT_VERNEED,         0,                    "needed versions"},
    {DT_VERDEF,          0,                    "defined versions"},
};
// clang-format on

// Tags whose value is an offset into the string table.
constexpr ElfW(Sxword) kStringTags[] = {DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH};

bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The image with its loaded segments, once the headers are known to lie inside it.
class Image {
 public:
  Image(const char* data, std::size_t size) : data_(data), size_(size) {}

  void AddLoad(const GElf_Phdr& p) { loads_.push_back(p); }
  bool HasLoads() const { return !loads_.empty(); }

  // The file offset of `length` bytes at `address`, when one loaded segment's file contents
  // hold them all.
  bool FileOffset(std::uint64_t address, std::uint64_t length, std::uint64_t* offset) const {
    for (const GElf_Phdr& p : loads_) {
      if (address < p.p_vaddr || !Inside(address - p.p_vaddr, length, p.p_filesz)) continue;
      *offset = p.p_offset + (address - p.p_vaddr);
      return true;
    }
    return false;
  }
  // Whether the loader may write `length` bytes at `address` (a relocation's target).
  bool Mapped(std::uint64_t address, std::uint64_t length) const {
    return std::any_of(loads_.begin(), loads_.end(), [&](const GElf_Phdr& p) {
      return address >= p.p_vaddr && Inside(address - p.p_vaddr, length, p.p_memsz);
    });
  }
  template <typename T>
  T Read(std::uint64_t offset) const {  // the caller has checked the bytes are inside
    T value;
    std::memcpy(&value, data_ + offset, sizeof value);
    return value;
  }
  std::size_t size() const { return size_; }

 private:
  const char* data_;
  std::size_t size_;
  std::vector<GElf_Phdr> loads_;
};

bool Fail(std::string* error, const std::string& reason) {
  *error = reason;
  return false;
}

// The header says this machine's shared object; libelf has read it and its program headers.
bool CheckHeader(Elf* elf, std::string* error) {
  GElf_Ehdr header;
  if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &header) == nullptr) {
    return Fail(error, "not an ELF file");
  }
  const unsigned char elf_class = header.e_ident[EI_CLASS];
  if (elf_class != kClass || header.e_ident[EI_DATA] != kData || header.e_machine != kMachine) {
    return Fail(error, "not a shared object of this machine: ELF " +
                           Machine(elf_class, header.e_machine) + ", this machine loads " +
                           Machine(kClass, kMachine));
  }
  if (header.e_type != ET_DYN) {
    return Fail(error, "not a shared object (ELF type " + std::to_string(header.e_type) + ")");
  }
  return true;
}

bool CheckSegments(Elf* elf, Image* image, GElf_Phdr* dynamic, std::string* error) {
  GElf_Ehdr header;
  std::size_t count = 0;
  gelf_getehdr(elf, &header);
  if (elf_getphdrnum(elf, &count) != 0 || count == 0 ||
      header.e_phentsize != gelf_fsize(elf, ELF_T_PHDR, 1, EV_CURRENT) ||
      !Inside(header.e_phoff, std::uint64_t{count} * header.e_phentsize, image->size())) {
    return Fail(error, "its program headers reach past its end or are missing");
  }
  bool has_dynamic = false;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr p;
    if (gelf_getphdr(elf, static_cast<int>(i), &p) == nullptr) {
      return Fail(error, "its program header " + std::to_string(i) + " cannot be read");
    }
    if (!Inside(p.p_offset, p.p_filesz, image->size())) {
      return Fail(error, "its segment " + std::to_string(i) + " reaches past its end (" +
                             std::to_string(p.p_offset + p.p_filesz) + " of " +
                             std::to_string(image->size()) + " bytes)");
    }
    if (p.p_type == PT_LOAD) {
      const bool aligned = p.p_align <= 1 || ((p.p_align & (p.p_align - 1)) == 0 &&
                                              p.p_vaddr % p.p_align == p.p_offset % p.p_align);
      if (p.p_filesz > p.p_memsz || !aligned) {
        return Fail(error, "its segment " + std::to_string(i) + " cannot be mapped");
      }
      image->AddLoad(p);
    } else if (p.p_type == PT_DYNAMIC) {
      *dynamic = p;
      has_dynamic = true;
    }
  }
  if (!image->HasLoads() || !has_dynamic) {
    return Fail(error, "it has no loadable segment or no dynamic section");
  }
  return true;
}

struct Dynamic {
  std::vector<ElfW(Dyn)> entries;  // up to DT_NULL
  std::uint64_t strtab = 0, strsz = 0;
  std::uint64_t symbols = 0;  // how many the hash tables reach
};

std::uint64_t Value(const Dynamic& d, ElfW(Sxword) tag, bool* present = nullptr) {
  for (const ElfW(Dyn) & e : d.entries) {
    if (e.d_tag != tag) continue;
    if (present != nullptr) *present = true;
    return e.d_un.d_val;
  }
  if (present != nullptr) *present = false;
  return 0;
}

bool ReadDynamic(const Image& image, const GElf_Phdr& p, Dynamic* d, std::string* error) {
  std::uint64_t offset = 0;
  if (!image.FileOffset(p.p_vaddr, p.p_filesz, &offset) || offset != p.p_offset) {
    return Fail(error, "its dynamic section lies outside its loaded segments");
  }
  for (std::uint64_t at = 0; at + sizeof(ElfW(Dyn)) <= p.p_filesz; at += sizeof(ElfW(Dyn))) {
    const auto entry = image.Read<ElfW(Dyn)>(p.p_offset + at);
    if (entry.d_tag == DT_NULL) return true;
    d->entries.push_back(entry);
  }
  return Fail(error, "its dynamic section has no end (DT_NULL)");
}

bool CheckTables(const Image& image, Dynamic* d, std::string* error) {
  for (const DynamicTable& t : kDynamicTables) {
    bool present = false;
    const std::uint64_t address = Value(*d, t.address_tag, &present);
    if (!present) continue;
    const std::uint64_t length = t.size_tag != 0 ? Value(*d, t.size_tag) : 1;
    std::uint64_t offset = 0;
    if (!image.FileOffset(address, length, &offset)) {
      return Fail(error, std::string("its dynamic section puts its ") + t.name +
                             " outside its loaded segments");
    }
    if (t.address_tag == DT_STRTAB) {
      d->strtab = offset;
      d->strsz = length;
    }
  }
  if (d->strsz == 0 || image.Read<char>(d->strtab + d->strsz - 1) != '\0') {
    return Fail(error, "its dynamic string table is missing or unterminated");
  }
  for (const ElfW(Dyn) & e : d->entries) {
    if (std::find(std::begin(kStringTags), std::end(kStringTags), e.d_tag) ==
        std::end(kStringTags)) {
      continue;
    }
    if (e.d_un.d_val >= d->strsz) {
      return Fail(error, "a library name or search path lies outside its string table");
    }
  }
  return true;
}

// The number of dynamic symbols a GNU hash table at `gnu` reaches: the end of its last chain
// (the entry with the low bit set). False when the table reaches outside the loaded segments.
bool GnuHashSymbols(const Image& image, std::uint64_t gnu, std::uint64_t* count) {
  std::uint64_t at = 0;
  if (!image.FileOffset(gnu, 16, &at)) return false;
  const auto buckets = image.Read<std::uint32_t>(at);
  const auto first = image.Read<std::uint32_t>(at + 4);
  const auto bloom = image.Read<std::uint32_t>(at + 8);
  const std::uint64_t bucket_start = gnu + 16 + std::uint64_t{bloom} * sizeof(ElfW(Addr));
  if (!image.FileOffset(bucket_start, std::uint64_t{buckets} * 4, &at)) return false;
  std::uint32_t last = 0;
  for (std::uint32_t b = 0; b < buckets; ++b) {
    last = std::max(last, image.Read<std::uint32_t>(at + 4ULL * b));
  }
  *count = last;
  if (last < first) return true;
  const std::uint64_t chain_start = bucket_start + std::uint64_t{buckets} * 4;
  for (std::uint64_t i = last;; ++i) {
    if (!image.FileOffset(chain_start + (i - first) * 4, 4, &at)) return false;
    if ((image.Read<std::uint32_t>(at) & 1) != 0) {
      *count = i + 1;
      return true;
    }
  }
}

// The number of dynamic symbols the hash tables reach: DT_HASH says it, DT_GNU_HASH gives it by
// its last chain.
bool CountSymbols(const Image& image, Dynamic* d, std::string* error) {
  const char* kBad = "its symbol hash table reaches outside its loaded segments";
  bool present = false;
  std::uint64_t at = 0;
  const std::uint64_t hash = Value(*d, DT_HASH, &present);
  if (present) {
    if (!image.FileOffset(hash, 8, &at)) return Fail(error, kBad);
    const auto buckets = image.Read<std::uint32_t>(at);
    const auto chains = image.Read<std::uint32_t>(at + 4);
    if (!image.FileOffset(hash, (2ULL + buckets + chains) * 4, &at)) return Fail(error, kBad);
    d->symbols = std::max<std::uint64_t>(d->symbols, chains);
  }
  const std::uint64_t gnu = Value(*d, DT_GNU_HASH, &present);
  if (present) {
    std::uint64_t count = 0;
    if (!GnuHashSymbols(image, gnu, &count)) return Fail(error, kBad);
    d->symbols = std::max(d->symbols, count);
  }
  if (d->symbols == 0 && Value(*d, DT_SYMTAB) != 0) {
    return Fail(error, "it has dynamic symbols but no hash table");
  }
  return true;
}

bool CheckSymbols(const Image& image, const Dynamic& d, std::string* error) {
  if (d.symbols == 0) return true;
  std::uint64_t at = 0;
  const std::uint64_t entry = sizeof(ElfW(Sym));
  if (!image.FileOffset(Value(d, DT_SYMTAB), d.symbols * entry, &at)) {
    return Fail(error, "its dynamic symbols reach outside its loaded segments");
  }
  for (std::uint64_t i = 0; i < d.symbols; ++i) {
    if (image.Read<ElfW(Sym)>(at + i * entry).st_name >= d.strsz) {
      return Fail(error,
                  "dynamic symbol " + std::to_string(i) + "'s name lies outside its string table");
    }
  }
  bool present = false;
  std::uint64_t versions = Value(d, DT_VERSYM, &present);
  if (present && !image.FileOffset(versions, d.symbols * 2, &at)) {
    return Fail(error, "its symbol versions reach outside its loaded segments");
  }
  return true;
}

// Every relocation names a symbol of the table and writes inside a loaded segment.
bool CheckRelocations(const Image& image, const Dynamic& d, std::string* error) {
  struct Table {
    ElfW(Sxword) address, size;
    bool rela;
  };
  const bool plt_rela = Value(d, DT_PLTREL) == DT_RELA;
  const Table tables[] = {
      {DT_RELA, DT_RELASZ, true}, {DT_REL, DT_RELSZ, false}, {DT_JMPREL, DT_PLTRELSZ, plt_rela}};
  for (const Table& t : tables) {
    bool present = false;
    const std::uint64_t address = Value(d, t.address, &present);
    if (!present) continue;
    const std::uint64_t entry = t.rela ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel));
    const std::uint64_t count = Value(d, t.size) / entry;
    std::uint64_t at = 0;
    image.FileOffset(address, count * entry, &at);  // checked with the tables
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto r = image.Read<ElfW(Rel)>(at + i * entry);  // Rela begins as Rel does
      const std::uint64_t symbol =
          sizeof(void*) == 8 ? ELF64_R_SYM(r.r_info) : ELF32_R_SYM(r.r_info);
      if (symbol >= std::max<std::uint64_t>(d.symbols, 1) ||
          !image.Mapped(r.r_offset, sizeof(ElfW(Addr)))) {
        return Fail(error, "relocation " + std::to_string(i) +
                               " names no symbol of its table or writes outside its segments");
      }
    }
  }
  return true;
}

}  // namespace

bool CheckSharedObjectImage(const char* data, std::size_t size, std::string* error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return Fail(error, std::string("cannot read ELF files: ") + elf_errmsg(-1));
  }
  // libelf reads the image in place and writes nothing to it.
  std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_memory(const_cast<char*>(data), size), elf_end);
  if (!elf) return Fail(error, "not an ELF file");
  Image image(data, size);
  GElf_Phdr dynamic_segment{};
  Dynamic dynamic;
  return CheckHeader(elf.get(), error) &&
         CheckSegments(elf.get(), &image, &dynamic_segment, error) &&
         ReadDynamic(image, dynamic_segment, &dynamic, error) &&
         CheckTables(image, &dynamic, error) && CountSymbols(image, &dynamic, error) &&
         CheckSymbols(image, dynamic, error) && CheckRelocations(image, dynamic, error);
}

bool CheckSharedObjectFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, std::strerror(errno));
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  struct stat status;
  if (fstat(fd, &status) != 0) return Fail(error, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return Fail(error, "not a regular file");
  // Read until the end or past the limit, whatever the size stat gave.
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(error, std::strerror(errno));
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kSharedObjectLimit) {
      return Fail(error, "larger than " + std::to_string(kSharedObjectLimit >> 20) + " MiB");
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return CheckSharedObjectImage(bytes.data(), bytes.size(), error);
}

}  // namespace morla_tools
