// The ways the simulated unit can be made to misbehave, for tests and for trying a host's error
// handling. The table below is the one list of triggers: the simulator parses `--fault` against
// it, prints its help from it, and tests build their arguments from it.
#ifndef TOOLS_SIMULATOR_FAULT_TRIGGERS_H_
#define TOOLS_SIMULATOR_FAULT_TRIGGERS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace morla_tools {

enum class FaultKind {
  kDrop,
  kEcho,
  kException,
  kDelay,
  kDamagedCrc,
  kTruncated,
  kGarbage,
  kOtherSlave,
  kEvery,
};

struct FaultTrigger {
  FaultKind kind;
  const char* name;      // written before the colon
  const char* argument;  // name of the number after the colon, nullptr when the trigger has none
  int min;               // smallest accepted number
  int max;               // largest accepted number
  bool rtu_only;         // meaningless on Modbus TCP, which has no CRC
  const char* help;
};

// Every trigger but "drop" acts on the requests that "every" selects (all of them without it);
// requests are counted from 1, those for this slave only, dropped ones included.
// clang-format off
inline constexpr FaultTrigger kFaultTriggers[] = {
    // kind                    name           argument  min  max      rtu    help
    {FaultKind::kDrop,       "drop",        "N",      1,   1000000, false, "leave every Nth request unanswered"},
    {FaultKind::kEcho,       "echo",        nullptr,  0,   0,       false, "answer writes with a wrong echo"},
    {FaultKind::kException,  "exception",   "REG",    0,   65535,   false, "answer any read that covers REG with exception 04"},
    {FaultKind::kDelay,      "delay",       "MS",     0,   600000,  false, "answer MS milliseconds late"},
    {FaultKind::kDamagedCrc, "crc",         nullptr,  0,   0,       true,  "answer with a damaged CRC (RTU only)"},
    {FaultKind::kTruncated,  "truncate",    nullptr,  0,   0,       false, "answer with the last 3 bytes of the frame missing"},
    {FaultKind::kGarbage,    "garbage",     nullptr,  0,   0,       false, "send 4 bytes of line noise before the answer"},
    {FaultKind::kOtherSlave, "other-slave", nullptr,  0,   0,       false, "answer as the next slave address"},
    {FaultKind::kEvery,      "every",       "N",      1,   1000000, false, "apply the faults but drop to every Nth request only"},
};
// clang-format on

// The faults in force, after every --fault has been parsed.
struct Faults {
  int drop_every = 0;  // 0: every request is answered
  bool wrong_echo = false;
  std::vector<int> exception_registers;
  int delay_ms = 0;
  bool damaged_crc = false;
  bool truncated = false;
  bool garbage = false;
  bool other_slave = false;
  int every = 1;  // the other faults act on every Nth request

  // True when the faults but drop act on request `number` (counted from 1).
  bool Selects(long number) const { return every <= 1 || number % every == 0; }
  // True when a trigger of `kind` was given.
  bool InForce(FaultKind kind) const;
  // The first trigger in force that only an RTU line can carry out, or nullptr.
  const FaultTrigger* RtuOnly() const;
};

// Adds one `--fault` argument ("drop:3", "echo", ...) to `faults`. Returns false with a reason.
bool ParseFault(const std::string& text, Faults* faults, std::string* error);

// The `--fault` argument that `ParseFault` takes for `kind` with `number` (ignored by "echo").
std::string FaultArgument(FaultKind kind, int number = 0);

// One help line per trigger, each ending in a newline, indented as a list of the help's footer
// (which help2man makes a list of the man page).
std::string FaultHelp();

// Damages an answer frame on its way to the line as `faults` ask: a damaged CRC, the end cut
// off, line noise before it. Returns a line per damage done, for the log.
std::vector<std::string> DamageAnswer(const Faults& faults, std::vector<uint8_t>* frame);

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_FAULT_TRIGGERS_H_
