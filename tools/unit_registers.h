// The register space of the air-conditioning unit as a simulator serves it: the holding registers
// of the 15 register blocks that a poll round reads, their values from a register file or from
// the built-in profile of a running unit.
#ifndef TOOLS_UNIT_REGISTERS_H_
#define TOOLS_UNIT_REGISTERS_H_

#include <cstdint>
#include <map>
#include <string>

namespace morla_tools {

// Register address -> value; registers not listed hold 0.
using RegisterValues = std::map<int, uint16_t>;

// True when `reg` lies in one of the unit's register blocks.
bool IsServedRegister(int reg);
// True when every register of first .. first + count - 1 is served (count >= 1).
bool IsServedRange(int first, int count);

// Reads a register file: one "register=value" pair per line, both decimal, "#" starts a comment,
// blank lines allowed. Returns false with "FILE:LINE: reason" (or "FILE: reason") in `error`.
bool ReadRegisterFile(const std::string& path, RegisterValues* values, std::string* error);

// A running unit: room temperatures and humidities, set points 24.0 °C and 45 %, fans and
// cooling on, the filter-clogged alarm active.
RegisterValues BuiltInProfile();

}  // namespace morla_tools

#endif  // TOOLS_UNIT_REGISTERS_H_
