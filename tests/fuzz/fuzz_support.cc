#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace morla_fuzz {

void EnterPrivateWorkDir() {
  static bool done = false;
  if (done) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "morla-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  std::filesystem::current_path(pattern);
  done = true;
}

void SilenceStdout() {
  static bool done = false;
  if (done) return;
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  done = true;
}

}  // namespace morla_fuzz
