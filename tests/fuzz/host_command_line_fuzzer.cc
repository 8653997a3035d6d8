// The bench host's whole command line: options in every form (--name VALUE, --name=VALUE, -j,
// "--" ending them) among the named actions and their values, words separated by NUL bytes.
// A refusal is one line with the usage status; an accepted line keeps its action words whatever
// flags stand before it, takes more actions after "--", and every set point it accepts is one
// the module reads as the same whole number of tenths, within the register and, unless forced,
// within its usual range.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/commands.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/host_failure.h"
#include "tools/bench_host/cli/host_options.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/common/cli_support.h"

namespace {

using morla_fuzz::Check;

// The options of `words` (after the program's name), or the refusal's status and line.
std::optional<morla_tools::HostOptions> Parse(const std::vector<std::string>& words,
                                              std::string* refusal) {
  std::vector<std::string> owned = {"morla-host"};
  owned.insert(owned.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : owned) argv.push_back(word.data());
  argv.push_back(nullptr);
  try {
    return morla_tools::ParseOptions(static_cast<int>(owned.size()), argv.data());
  } catch (const morla_tools::Failure& failure) {
    Check(failure.status == morla_tools::kExitUsage, "a refused command line is a usage error");
    Check(!failure.message.empty() && failure.message.find('\n') == std::string::npos,
          "a refusal is one line");
    Check(failure.message.size() < 400, "a refusal is short");
    *refusal = failure.message;
    return std::nullopt;
  }
}

void CheckSetPoints(const morla_tools::HostOptions& options,
                    const std::vector<morla_tools::HostAction>& actions) {
  for (const morla_tools::HostAction& action : actions) {
    if (action.code != morla::kSetPointCommand || action.name.empty()) continue;
    const std::optional<int16_t> tenths = morla::SetPointTenths(action.argument);
    Check(tenths.has_value() && *tenths >= 0,
          "the module reads the value as tenths the unit holds");
    Check(std::fabs(std::strtod(action.argument.c_str(), nullptr) * 10 - *tenths) < 1e-6,
          "the module writes the value itself, not a cut one");
    const morla_tools::SetPointRange* range = morla_tools::RangeOf(action.name.c_str());
    Check(range != nullptr, "every named set point has its usual range");
    Check(options.force || (*tenths >= range->low * 10 && *tenths <= range->high * 10),
          "outside the usual range only when forced");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> words =
      morla_fuzz::NulSeparated(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& word : words) {
    // Help and version print and end the process: not what is fuzzed here.
    const std::string name = word.substr(0, word.find('='));
    if (name == "-h" || name == "--help" || name == "--version") return 0;
  }
  std::string refusal;
  const std::optional<morla_tools::HostOptions> options = Parse(words, &refusal);
  if (!options) return 0;
  std::vector<morla_tools::HostAction> actions;
  std::string error;
  if (!morla_tools::ParseActions(options->words, &actions, &error, morla::kFileMode,
                                 options->force)) {
    Check(!error.empty() && error.find('\n') == std::string::npos, "a refusal is one line");
    return 0;
  }
  for (const std::string& word : options->words) {
    Check(morla_tools::ValidUtf8(word), "accepted action words are UTF-8");
  }
  CheckSetPoints(*options, actions);

  // Flags in front take no word from the actions.
  std::vector<std::string> flagged = {"--force", "--module-log=-"};
  flagged.insert(flagged.end(), words.begin(), words.end());
  const std::optional<morla_tools::HostOptions> again = Parse(flagged, &refusal);
  Check(again.has_value(), "flags in front keep a command line usable");
  Check(again->words == options->words, "flags in front keep the action words");
  Check(again->force, "a flag in front counts");

  // After "--" every word is an action's.
  bool ended = false;
  for (const std::string& word : words) ended = ended || word == "--";
  if (!ended && options->rounds < 0) {
    std::vector<std::string> more = words;
    more.insert(more.end(), {"--", "round"});
    const std::optional<morla_tools::HostOptions> longer = Parse(more, &refusal);
    Check(longer.has_value(), "an action after -- keeps a command line usable");
    std::vector<std::string> expected = options->words;
    expected.push_back("round");
    Check(longer->words == expected, "an action after -- is one more action");
  }
  return 0;
}
