#include "tests/fuzz/fuzz_support.h"

#include <filesystem>
#include <vector>

#include "tests/support/stdout_capture.h"
#include "tests/support/work_dir.h"

namespace morla_fuzz {
namespace {

// libFuzzer's flags that name a path.
constexpr const char* kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};

std::string Absolute(const std::string& path) {
  return path.empty() ? path : std::filesystem::absolute(path).string();
}

}  // namespace

std::vector<std::string> NulSeparated(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    words.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return words;
    start = end + 1;
  }
}

const std::string& PrivateDir() {
  // Destroyed at exit, which removes the directory.
  static const morla_test::ScopedWorkDir dir("fuzz", false);
  return dir.path();
}

void EnterPrivateWorkDir(int* argc, char*** argv) {
  static std::vector<std::string> words;
  static std::vector<char*> pointers;
  bool artifact_prefix = false;
  words.push_back((*argv)[0]);
  for (int i = 1; i < *argc; ++i) {
    std::string word = (*argv)[i];
    if (word.rfind("-", 0) != 0) {
      word = Absolute(word);  // a corpus directory or an input file
    } else {
      for (const char* flag : kPathFlags) {
        const std::string prefix(flag);
        if (word.rfind(prefix, 0) != 0) continue;
        // The artifact prefix is a path prefix: a trailing '/' must survive.
        word = prefix + Absolute(word.substr(prefix.size()));
        if (prefix == kPathFlags[0]) artifact_prefix = true;
      }
    }
    words.push_back(word);
  }
  if (!artifact_prefix) {
    words.push_back(std::string(kPathFlags[0]) + std::filesystem::current_path().string() + "/");
  }
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(words.size());
  *argv = pointers.data();
  std::filesystem::current_path(PrivateDir());
}

void OverrideEchoes(MemoryLink& link, const int* value) {
  link.echo = [value](const ModbusRequest& request, unsigned short* response) {
    if (*value < 0) return;
    response[request.kind == ModbusRequest::kWriteMultiple ? 1 : 0] =
        static_cast<unsigned short>(*value);
  };
}

void SilenceStdout() { static const morla_test::QuietStdout quiet; }

}  // namespace morla_fuzz
