// The register space of the air-conditioning unit as a simulator serves it: the holding registers
// of the 15 register blocks that a poll round reads, the registers the module's catalogues name
// (with their scale), the built-in profile of a running unit and register files laid over it.
#ifndef TOOLS_COMMON_UNIT_REGISTERS_H_
#define TOOLS_COMMON_UNIT_REGISTERS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "presentation/signal_rows.h"

namespace morla_tools {

// Register address -> value; registers not listed hold 0.
using RegisterValues = std::map<int, uint16_t>;

// True when `reg` lies in one of the unit's register blocks.
bool IsServedRegister(int reg);
// True when every register of first .. first + count - 1 is served (count >= 1).
bool IsServedRange(int first, int count);

// A register that the module publishes under a name: a measured value, a set point or counter,
// an enumerated state or an alarm. The value the document shows is word / divisor.
struct NamedRegister {
  const char* name;
  int reg;
  int divisor;                  // 0 (none), 10, 100 or 1000
  const morla::TextSet* texts;  // the texts of an enumerated state, else null
  bool alarm;                   // an alarm register: active while not 0
};

// Every named register of the catalogues, in register order.
const std::vector<NamedRegister>& NamedRegisters();
// The named register called `name`, or null.
const NamedRegister* FindNamedRegister(std::string_view name);

// Reads a register file and lays it over `values`: one "register=word" or "NAME=value" pair per
// line; a "#" at the start of a line or after a blank starts a comment; blank lines allowed. A
// register is a decimal address inside the blocks and takes a word 0..65535; a NAME is a signal or
// alarm name of the catalogues and takes its value in the unit the document shows (24.5 for 245 at
// divisor 10, negative values stored as the two's-complement word), or one of an enumerated state's
// texts. A register given twice is refused. Returns false with "FILE:LINE: reason" (or "FILE:
// reason") in `error` and leaves `values` as it was.
bool ReadRegisterFile(const std::string& path, RegisterValues* values, std::string* error);

// A running unit: room temperatures and humidities, set points 24.0 °C and 45 %, fans and
// cooling on, the filter-clogged alarm active.
RegisterValues BuiltInProfile();

// The registers a running unit holds non-zero and a stopped one at 0 (fans, compressors, the
// system on/off state, cooling, speeds and frequencies, dampers), in register order.
const std::vector<int>& RunningStateRegisters();

// What morla-sim --list-registers prints: the 15 blocks (first register, count) and every named
// register with its scale.
std::string RegisterListing();

// The physical unit ("°C", "%RH", "A", ...) of a numeric signal called `name`, by what its name
// says it measures, or nullptr when the name says nothing (pressures, energy words, versions).
// The one table of units by name: the register listing and the monitoring outputs use it.
const char* NumericUnitOf(std::string_view name);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_UNIT_REGISTERS_H_
