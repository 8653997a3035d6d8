// The session of morla-host with several units on one line: one DeviceSession per unit, each
// taking its turn on the one link, whose slave address is set to the unit's before the turn.
// Rounds go round the units in their order; a unit that fails its round costs that round and the
// others' go on. Actions after "unit SLAVE" are that unit's; those before any are every unit's in
// turn (a wait and the list of named writes happen once). Every line is the turn's unit's, and
// the run ends with each unit's closing line and one for the line that names the units that did
// not do all they were asked.
//
// Runs on the thread that drives the devices; borrows the sessions, the link, the outputs and the
// queue.
#ifndef TOOLS_BENCH_HOST_SESSION_BUS_SESSION_H_
#define TOOLS_BENCH_HOST_SESSION_BUS_SESSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/outputs/output.h"
#include "tools/bench_host/session/action_source.h"
#include "tools/bench_host/session/device_session.h"

namespace morla_tools {

struct BusUnit {
  int slave = 1;
  unsigned data_id = 1;
  DeviceSession* session = nullptr;
};

class BusSession {
 public:
  // `trace` (may be null) is told whose turn it is.
  BusSession(LibmodbusLink& link, Output& output, Trace* trace, std::vector<BusUnit> units)
      : link_(link), output_(output), trace_(trace), units_(std::move(units)) {}

  // Also takes the actions of `queue` (borrowed, may be null) at each exchange boundary, each
  // for the unit it names.
  // A queued write also takes over between two exchanges of any unit's round, and the line goes
  // back to that unit after it.
  void set_queue(ActionSource* queue);

  // False with a refusal when a "unit SLAVE" action names no unit of the line.
  static bool CheckUnitActions(const std::vector<HostAction>& actions,
                               const std::vector<BusUnit>& units, std::string* error);

  // Runs the actions, `actions[i]` being the list as parsed for unit i (in its settings mode;
  // the lists differ only in their commands' input), or without actions polls every unit
  // `rounds` times (forever when negative), one pass over the units every `period` seconds.
  // Returns the exit status of the worst unit: a failed round before a command not carried out.
  int Run(const std::vector<std::vector<HostAction>>& actions, int64_t rounds, double period);

 private:
  // Gives unit `index` the line.
  DeviceSession& Turn(std::size_t index);
  // Performs what the queue holds now.
  void Boundary();
  void Act(const std::vector<std::vector<HostAction>>& actions);
  void Poll(int64_t rounds, double period);
  int End(bool has_end);

  LibmodbusLink& link_;
  Output& output_;
  Trace* trace_;
  std::vector<BusUnit> units_;
  ActionSource* queue_ = nullptr;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_BUS_SESSION_H_
