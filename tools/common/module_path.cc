#include "tools/common/module_path.h"

#include <unistd.h>

#include <climits>

namespace morla_tools {

std::string DefaultModulePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string program = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
  const std::size_t slash = program.rfind('/');
  const std::string beside =
      (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/morla.so";
#ifdef MORLA_MODULE_DIR
  if (access(beside.c_str(), F_OK) != 0) return MORLA_MODULE_DIR "/morla.so";
#endif
  return beside;
}

std::string DefaultModuleHelp() {
#ifdef MORLA_MODULE_DIR
  return "the module (default: morla.so beside this program,\nelse " MORLA_MODULE_DIR "/morla.so)";
#else
  return "the module (default: morla.so beside this program)";
#endif
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace morla_tools
