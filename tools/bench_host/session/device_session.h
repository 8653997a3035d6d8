// The session of morla-host with one device: poll rounds, commands, named actions and waits, each
// result built once it is whole and handed to the outputs, and the count of what did not work
// that decides the exit status. Actions come from the command line's list and, at every exchange
// boundary, from a queue other threads feed. Runs on the thread that drives the device; borrows
// the device, its host services, its link, the outputs and the queue.
#ifndef TOOLS_BENCH_HOST_SESSION_DEVICE_SESSION_H_
#define TOOLS_BENCH_HOST_SESSION_DEVICE_SESSION_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/smd_device.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/bench_host/outputs/output.h"
#include "tools/bench_host/session/action_source.h"
#include "tools/bench_host/session/bench_services.h"

namespace morla_tools {

// What a session is to know of its unit.
struct SessionUnit {
  int slave = 1;
  unsigned data_id = 1;
  int settings_mode = 1;   // the device's settings mode (config/settings.h), 1: settings files
  bool simulated = false;  // the unit is the simulated one
};

class DeviceSession {
 public:
  DeviceSession(SPModbus& device, BenchServices& host, LibmodbusLink& link, Output& output,
                const SessionUnit& unit)
      : device_(device), host_(host), link_(link), output_(output), unit_(unit) {}

  // Runs `actions` in order, or without actions polls `rounds` times (forever when negative),
  // one round every `period` seconds from round start to round start. Ends early on a stop
  // signal; a history that cannot store a record ends the run with a Failure. Returns the exit
  // status, after the last line when the run has an end.
  int Run(const std::vector<HostAction>& actions, int64_t rounds, double period);

  // Also takes the actions of `queue` (borrowed, may be null) at each exchange boundary.
  void set_queue(ActionSource* queue) { queue_ = queue; }
  // Performs what the queue holds now.
  void Boundary();
  // Called between two exchanges of each round, where a queued write takes over and the round
  // then goes on; without it the session's own queue is looked at there. A bus gives each unit
  // its own, which hands the line back to the unit after another's write.
  void set_between(std::function<void()> between) { between_ = std::move(between); }

  // One action, as Run runs it (a unit action changes nothing here).
  void Do(const HostAction& action, const Requester& requester = Requester());
  // A sourced action, its result handed back to `source`; one given as words is parsed first.
  void Perform(const SourcedAction& taken, ActionSource& source);
  // The closing line of the run, with what it counted, and the exit status it makes. Call once,
  // after the last action or round.
  int End(bool has_end);
  // The exit status of what was done so far.
  int Status(bool has_end) const;
  // What the closing line says was done: "all 3 rounds completed; the write confirmed".
  std::string Counted() const;
  // The counts of the closing line.
  UnitTotal Total(bool has_end) const;
  long failed_rounds() const { return failed_rounds_; }

  // One poll round.
  void Round();
  // One call of the command entry, then the write it asks for and the write's result.
  CommandResult Command(const HostAction& action, const Requester& requester = Requester());
  // Waits `seconds`, ending early on a stop signal, calling `boundary` (may be empty) between
  // slices of the wait.
  static void Sleep(double seconds, const std::function<void()>& boundary = {});
  // Calls `round_of_all` `rounds` times (forever when negative), every `period` seconds from
  // start to start, noting on `output` a round that overran its period; ends on a stop signal.
  // `round_of_all` says whether its round failed: an endless run waits longer after failures in
  // a row. `boundary` (may be empty) runs while it waits.
  static void PollRounds(int64_t rounds, double period, Output& output,
                         const std::function<bool()>& round_of_all,
                         const std::function<void()>& boundary = {});

 private:
  void Get(const HostAction& action);
  void Value(const HostAction& action);
  void Note(const std::string& kind, const std::string& text);
  // The command entry's answer to `action`, into `result`.
  void CallEntry(const HostAction& action, CommandResult* result);
  // The write the entry asked for, sent and judged.
  void Write(const HostAction& action, CommandResult* result);
  // The round's failure to be stored, and the hint about the settings file.
  // The round's active alarms, each with the time it became active.
  void TrackAlarms(RoundResult* round);
  // Polls a round first when none has completed, for `action`, which reads the document.
  void PollFirst(const std::string& action);
  void AfterRound(const RoundResult& round);
  // What runs between two exchanges of a round: set_between's, or the queue's boundary.
  std::function<void()> Between();

  SPModbus& device_;
  BenchServices& host_;
  LibmodbusLink& link_;
  // The alarms active in the last completed round, each since when.
  std::map<std::string, std::time_t> alarm_since_;
  Output& output_;
  SessionUnit unit_;
  ActionSource* queue_ = nullptr;
  std::function<void()> between_;
  bool in_round_ = false;  // a round's exchanges are under way (a write may come between them)
  long rounds_ = 0;
  long failed_rounds_ = 0;
  long writes_ = 0;       // writes asked for
  long unconfirmed_ = 0;  // of them not sent or not confirmed
  long not_done_ = 0;     // other commands not carried out (get of an unknown member)
  bool last_write_sent_ = true;
  bool ini_hint_given_ = false;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_DEVICE_SESSION_H_
