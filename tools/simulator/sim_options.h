// morla-sim's command line: the line to serve, its timing and the units on it, checked as a
// whole before anything is opened.
#ifndef TOOLS_SIMULATOR_SIM_OPTIONS_H_
#define TOOLS_SIMULATOR_SIM_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/simulator/line_timing.h"
#include "tools/simulator/simulated_unit.h"
#include "tools/simulator/tcp_server.h"

namespace morla_tools {

struct SimOptions {
  std::string serial, tcp, pty;  // exactly one names the line
  int64_t baud = 9600;
  char parity = 'N';
  int64_t data_bits = 8;
  int64_t stop_bits = 1;
  int64_t slave = 1;
  SimulatedUnitDefaults defaults;  // --registers, --empty, --model, --fault
  std::vector<SimulatedUnit> units;
  LineTiming timing;
  TcpLimits limits;
  bool verbose = false;
};

// Reads the command line into `options`. Returns the exit status when the run ends here (help,
// version and the register listing answered on standard output, a usage error told on standard
// error in one line), or nothing when the units are to be served.
std::optional<int> ParseSimOptions(int argc, char** argv, SimOptions* options);

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_SIM_OPTIONS_H_
