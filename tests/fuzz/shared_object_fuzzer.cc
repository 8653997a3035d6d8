// The check that stands before dlopen: any bytes, as a library file the host check, the bench
// host or the history export is told to load. The check must never crash on them, must give a
// refusal as one line, and must judge the file as it judges the same bytes in memory. What it
// accepts starts with this machine's ELF header.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/common/shared_object_check.h"

namespace {

using morla_fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string error;
  const bool accepted = morla_tools::CheckSharedObjectImage(bytes, size, &error);
  if (!accepted) {
    Check(!error.empty() && error.find('\n') == std::string::npos, "a refusal is one line");
  } else {
    Check(size >= 4 && std::memcmp(bytes, "\177ELF", 4) == 0, "an accepted file is ELF");
  }
  static const std::string path = morla_fuzz::PrivateDir() + "/fuzz.so";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes, static_cast<long>(size));
  std::string file_error;
  Check(morla_tools::CheckSharedObjectFile(path, &file_error) == accepted,
        "the file is judged as its bytes are");
  Check(file_error == error, "the file is refused for the same reason");
  return 0;
}
