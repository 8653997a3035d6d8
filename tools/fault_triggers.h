// The ways the simulated unit can be made to misbehave, for tests and for trying a host's error
// handling. The table below is the one list of triggers: the simulator parses `--fault` against
// it, prints its help from it, and tests build their arguments from it.
#ifndef TOOLS_FAULT_TRIGGERS_H_
#define TOOLS_FAULT_TRIGGERS_H_

#include <string>
#include <vector>

namespace morla_tools {

enum class FaultKind { kDrop, kEcho, kException, kDelay };

struct FaultTrigger {
  FaultKind kind;
  const char* name;      // written before the colon
  const char* argument;  // name of the number after the colon, nullptr when the trigger has none
  int min;               // smallest accepted number
  int max;               // largest accepted number
  const char* help;
};

// clang-format off
inline constexpr FaultTrigger kFaultTriggers[] = {
    // kind                   name         argument  min  max     help
    {FaultKind::kDrop,      "drop",      "N",      1,   1000000, "leave every Nth request unanswered"},
    {FaultKind::kEcho,      "echo",      nullptr,  0,   0,       "answer writes with a wrong echo"},
    {FaultKind::kException, "exception", "REG",    0,   65535,   "answer any read that covers REG with exception 04"},
    {FaultKind::kDelay,     "delay",     "MS",     0,   600000,  "answer every request MS milliseconds late"},
};
// clang-format on

// The faults in force, after every --fault has been parsed.
struct Faults {
  int drop_every = 0;  // 0: every request is answered
  bool wrong_echo = false;
  std::vector<int> exception_registers;
  int delay_ms = 0;
};

// Adds one `--fault` argument ("drop:3", "echo", ...) to `faults`. Returns false with a reason.
bool ParseFault(const std::string& text, Faults* faults, std::string* error);

// The `--fault` argument that `ParseFault` takes for `kind` with `number` (ignored by "echo").
std::string FaultArgument(FaultKind kind, int number = 0);

// One help line per trigger, each ending in a newline.
std::string FaultHelp();

}  // namespace morla_tools

#endif  // TOOLS_FAULT_TRIGGERS_H_
