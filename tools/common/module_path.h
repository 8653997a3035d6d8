// Where the tools find morla.so. Plain file paths, no framework: the host check uses them without
// linking the framework it checks.
#ifndef TOOLS_COMMON_MODULE_PATH_H_
#define TOOLS_COMMON_MODULE_PATH_H_

#include <string>

namespace morla_tools {

// Where a host finds the module when not told: morla.so beside the running program when it is
// there, else in the installed module folder (MORLA_MODULE_DIR) when the build names one.
std::string DefaultModulePath();
// That rule as a tool's --module help says it, naming the installed folder.
std::string DefaultModuleHelp();

// `path` made absolute against the current directory, so that it still holds after a chdir.
std::string Absolute(const std::string& path);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_MODULE_PATH_H_
