#include "tools/simulator/simulated_unit.h"

#include <utility>

#include "tools/common/cli_support.h"

namespace morla_tools {

const std::vector<UnitKey>& SimulatedUnitKeys() {
  // clang-format off
  static const std::vector<UnitKey> keys = {
      // name         repeatable  help
      {"registers",   false,      "FILE: register values laid over the unit, as --registers"},
      {"empty",       false,      "yes|no: start from a unit whose registers are all 0"},
      {"model",       false,      "on|off: the unit at work, its values move each poll round"},
      {"fault",       true,       "KIND[:N]: misbehave as --fault KIND[:N] does"},
  };
  // clang-format on
  return keys;
}

namespace {

// What an error line starts with: where the description was given, if it was.
std::string Where(const UnitDescription& spec) {
  return spec.origin.empty() ? "" : spec.origin + ": ";
}

// "yes"/"no" (or "on"/"off") of a key.
bool Switch(const UnitDescription& spec, const char* key, const char* on, const char* off,
            bool fallback, bool* value, std::string* error) {
  const std::string* text = spec.Find(key);
  if (text == nullptr) {
    *value = fallback;
    return true;
  }
  if (*text == on || *text == off) {
    *value = *text == on;
    return true;
  }
  *error = Where(spec) + key + " takes " + on + " or " + off + ", got " + Quoted(*text);
  return false;
}

}  // namespace

bool MakeSimulatedUnit(const UnitDescription& spec, const SimulatedUnitDefaults& defaults,
                       SimulatedUnit* unit, std::string* error) {
  SimulatedUnit made;
  made.slave = spec.slave;
  bool empty = false;
  if (!Switch(spec, "empty", "yes", "no", defaults.empty, &empty, error) ||
      !Switch(spec, "model", "on", "off", defaults.model, &made.model, error)) {
    return false;
  }
  if (!empty) made.values = BuiltInProfile();
  const std::string* file = spec.Find("registers");
  const std::string registers = file != nullptr ? *file : defaults.registers;
  if (!registers.empty() && !ReadRegisterFile(registers, &made.values, error)) {
    *error = Where(spec) + *error;
    return false;
  }
  const std::vector<std::string> faults = spec.All("fault");
  made.faults = faults.empty() ? defaults.faults : Faults();
  for (const std::string& fault : faults) {
    if (!ParseFault(fault, &made.faults, error)) {
      *error = Where(spec) + *error;
      return false;
    }
  }
  *unit = std::move(made);
  return true;
}

}  // namespace morla_tools
