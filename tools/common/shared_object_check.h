// Whether a file may be handed to dlopen: the dynamic loader maps a library's segments and reads
// its dynamic section trusting the headers, so a truncated or corrupt file crashes the loading
// process (SIGBUS past the end of the file, SIGSEGV on a wild table). These checks read the same
// headers first, with libelf, and refuse such a file in one line. They make no process safe
// from a library that is well formed and malicious: its constructors still run in dlopen.
#ifndef TOOLS_COMMON_SHARED_OBJECT_CHECK_H_
#define TOOLS_COMMON_SHARED_OBJECT_CHECK_H_

#include <cstddef>
#include <string>

namespace morla_tools {

// Files read whole for the check are at most this large.
constexpr std::size_t kSharedObjectLimit = std::size_t{256} << 20;  // 256 MiB

// Returns true iff `path` is a regular file (opened without blocking, so a FIFO or a device is
// refused at once) holding a shared object that CheckSharedObjectImage accepts. Otherwise false
// with the reason in `error`, one line without the path.
bool CheckSharedObjectFile(const std::string& path, std::string* error);

// Returns true iff the `size` bytes at `data` are an ELF shared object of this machine's class,
// byte order and architecture whose program headers and segments lie inside them, with a
// dynamic section inside a loaded segment, ended by DT_NULL, whose tables (strings, symbols,
// hash tables, relocations, constructors) lie inside the loaded segments' file contents and
// whose names and relocations stay inside its string and symbol tables.
bool CheckSharedObjectImage(const char* data, std::size_t size, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_SHARED_OBJECT_CHECK_H_
