// The command line of morla-host: its options and the actions after them. ParseOptions ends the
// run with a Failure (exit 2) on arguments it cannot use, and prints the help for --help.
#ifndef TOOLS_HOST_OPTIONS_H_
#define TOOLS_HOST_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fault_triggers.h"
#include "tools/host_actions.h"
#include "tools/modbus_link.h"

namespace morla_tools {

struct HostOptions {
  std::string module;
  unsigned data_id = 1;
  std::string settings;
  std::string workdir;
  std::string report_settings;
  LinkSettings link;
  int links = 0;
  bool simulate = false;
  std::string registers;
  Faults faults;
  bool empty_unit = false;  // the simulated unit's registers start at 0
  bool model = false;       // the simulated unit's values move
  bool simulator_options = false;
  std::string trace;
  std::string history;
  bool resume = false;
  std::string cache;
  double interval = 5;
  int64_t rounds = -1;  // forever
  std::vector<HostAction> actions;
};

HostOptions ParseOptions(int argc, char** argv);

}  // namespace morla_tools

#endif  // TOOLS_HOST_OPTIONS_H_
