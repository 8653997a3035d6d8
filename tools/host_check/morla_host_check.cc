// morla-host-check: loads a host's framework library and morla.so together, as the host will,
// and says in one line whether the framework carries the module, before any device is made.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "tools/common/cli_support.h"
#include "tools/common/module_path.h"
#include "tools/host_check/framework_check.h"

namespace {

const char kDescription[] =
    "Checks that a host's framework library carries morla.so: it loads FRAMEWORK as a host\n"
    "does (visible to the modules loaded after it), then checks that every symbol the module\n"
    "leaves to its host is there and that each framework class's virtual table holds, slot by\n"
    "slot, the operations the module was built against (read from the library's relocations).\n"
    "Only when both hold does it load the module and call its get_providers; it makes no\n"
    "device.\n";

const char kFooter[] =
    "Standard output lists what was checked, a 'missing:' line per absent symbol and a\n"
    "'layout:' line per class whose table differs (its size, or the first slot holding another\n"
    "function); the last line says 'host check: passed', or standard error holds one\n"
    "'morla-host-check: failed: ...' line naming the first mismatch.\n"
    "Exit status: 0 passed, 1 a mismatch or a library that cannot be read or loaded, 2 unusable\n"
    "arguments.";

}  // namespace

int main(int argc, char** argv) {
  std::string framework = "libsmdhost.so.1";
  std::string module;
  CLI::App app{kDescription, "morla-host-check"};
  morla_tools::AddStandardFlags(app);
  // An option given twice takes its last value, as getopt-style tools do.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer(kFooter);
  app.get_formatter()->column_width(24);
  app.add_option("FRAMEWORK", framework,
                 "the host's framework library (default: libsmdhost.so.1, the stand-in)")
      ->type_name("");
  app.add_option("--module", module, morla_tools::DefaultModuleHelp())->type_name("PATH");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = 0;
    if (morla_tools::AnswerStandardFlag(app, e, &status)) return status;
    std::cerr << "morla-host-check: " << e.what() << " (see morla-host-check --help)" << std::endl;
    return morla_tools::kExitUsage;
  }
  // A path with a slash names a file; a bare name is looked up as the loader looks up a library.
  if (framework.find('/') != std::string::npos) framework = morla_tools::Absolute(framework);
  module = morla_tools::Absolute(module.empty() ? morla_tools::DefaultModulePath() : module);

  const morla_tools::CheckReport report = morla_tools::CheckHost(framework, module);
  for (const std::string& line : report.lines) std::cout << line << '\n';
  std::cout << std::flush;
  if (!report.failure.empty()) {
    std::cerr << "morla-host-check: failed: " << report.failure << std::endl;
    morla_tools::StandardOutputStatus("morla-host-check");
    return morla_tools::kExitFailure;
  }
  std::cout << "host check: passed" << std::endl;
  return morla_tools::StandardOutputStatus("morla-host-check");
}
