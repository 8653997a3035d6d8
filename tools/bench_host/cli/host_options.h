// The command line of morla-host: its options and its actions, in any order ("--" ends the
// options). ParseOptions ends the run with a Failure (exit 2) on arguments it cannot use; for
// --help and --version it prints the text on standard output and exits 0.
#ifndef TOOLS_BENCH_HOST_CLI_HOST_OPTIONS_H_
#define TOOLS_BENCH_HOST_CLI_HOST_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/monitor_options.h"
#include "tools/bench_host/link/link_name.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/common/bus_units.h"
#include "tools/common/fitted_signals.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_tools {

// How the host's own lines look on standard output.
enum class OutputStyle { kLines, kJson, kWatch };

// One unit on the line and the device that drives it.
struct HostUnit {
  int slave = 1;
  unsigned data_id = 1;
  std::string settings;         // "" for {}
  std::string report_settings;  // "" for none
  FittedSignals fitted;         // fitted=FILE: what the monitoring outputs show; default all
  UnitDescription
      spec;  // --unit, --units: as described, with --simulate the simulated unit's keys too
  std::string origin;  // where it was described, for error lines
};

// The keys of a unit's description: the host's, then the simulated unit's (with --simulate).
std::vector<UnitKey> HostUnitKeys();

struct HostOptions {
  std::string module;
  unsigned data_id = 1;
  std::string settings;
  std::string workdir;
  std::string report_settings;
  LinkSettings link;
  bool simulate = false;
  bool simulated_by_default = false;  // no link option given
  std::string registers;
  Faults faults;
  bool empty_unit = false;  // the simulated unit's registers start at 0
  bool model = false;       // the simulated unit's values move
  std::string trace;
  std::string history;
  int history_keep_days = 0;  // 0: keep every row
  bool resume = false;
  std::string cache;
  double interval = 5;
  int64_t rounds = -1;             // forever
  std::vector<std::string> words;  // the actions as given; parsed once the settings are read
  // The units on the line, in turn order, one device each: those of --unit and --units, or else
  // the one unit that --slave, --data-id, --settings, --report-settings, --registers and --fault
  // describe.
  std::vector<HostUnit> units;
  bool named_units = false;  // given with --unit or --units: each output names its unit
  OutputStyle style = OutputStyle::kLines;
  std::string module_log;  // "" not shown (standard error with `verbose`), "-" standard output
  bool verbose = false;
  bool force = false;          // set points outside their usual range are written
  bool english_names = false;  // --names en: members shown with their English gloss too
  // --signals: the members the round line, --json and --watch show; empty for the key values.
  std::vector<std::string> signals;
  MonitorOptions monitor;
  std::string config;         // --config FILE, "" without one
  bool check_config = false;  // read and check everything, open nothing, run nothing
};

// The retries of a request on a serial line or TCP unless --retries says otherwise: a frame lost
// to noise now and then is ordinary on an RS-485 bus.
constexpr int kDefaultRetries = 2;

// Modbus TCP's own port, taken when --tcp names none.
constexpr int kModbusTcpPort = 502;

HostOptions ParseOptions(int argc, char** argv);

// The link of a run as its lines name it.
LinkName LinkNameOf(const HostOptions& options);

// Whether the command line asks for JSON lines, read before the options are: a run refused for
// its arguments says so as JSON too.
bool JsonAsked(int argc, char** argv);
// Whether the command line asks only for a check (--check-config): then a refusal ends with
// status 1, as any other reason the settings cannot serve.
bool CheckConfigAsked(int argc, char** argv);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_HOST_OPTIONS_H_
