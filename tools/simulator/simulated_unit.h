// One simulated unit on the line, as morla-sim and morla-host --simulate describe it: its slave
// address, the registers it starts with, its faults and whether its model runs. A description
// (`--unit SLAVE[:KEY=VALUE,...]`, see tools/common/bus_units.h) sets these keys:
//   registers=FILE  empty=yes|no  model=on|off  fault=KIND[:N] (repeatable)
// and takes what it does not set from the tool's defaults (its --registers, --empty, --model and
// --fault); a description's own fault= keys replace the default faults.
#ifndef TOOLS_SIMULATOR_SIMULATED_UNIT_H_
#define TOOLS_SIMULATOR_SIMULATED_UNIT_H_

#include <string>
#include <vector>

#include "tools/common/bus_units.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_tools {

struct SimulatedUnit {
  int slave = kFirstSlave;
  RegisterValues values;  // what its registers hold at the start
  Faults faults;
  bool model = false;
};

// What a description leaves unset.
struct SimulatedUnitDefaults {
  std::string registers;  // register file laid over the unit, "" for none
  bool empty = false;     // start from a unit whose registers are all 0
  bool model = false;
  Faults faults;
};

// The keys of a unit description that describe the simulated unit, for ParseUnitDescription and the
// --help of a tool (which may take keys of its own besides).
const std::vector<UnitKey>& SimulatedUnitKeys();

// The simulated unit `spec` describes, its register file read. Keys that are not those of
// SimulatedUnitKeys() are left to the caller. Returns false with "ORIGIN: reason" (the reason
// alone when the description has no origin, e.g. the one unit of a tool's own options).
bool MakeSimulatedUnit(const UnitDescription& spec, const SimulatedUnitDefaults& defaults,
                       SimulatedUnit* unit, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_SIMULATED_UNIT_H_
