// The session of morla-host with one device: poll rounds, commands, named actions and waits, each
// reported through the host's output as it ends, and the count of what did not work that decides
// the exit status. Runs on the thread that drives the device; borrows the device, its host
// services, its link and the output.
#ifndef TOOLS_BENCH_HOST_SESSION_DEVICE_SESSION_H_
#define TOOLS_BENCH_HOST_SESSION_DEVICE_SESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/smd_device.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/bench_host/outputs/host_output.h"
#include "tools/bench_host/outputs/round_observer.h"
#include "tools/bench_host/session/bench_services.h"

namespace morla_tools {

class DeviceSession {
 public:
  DeviceSession(SPModbus& device, BenchServices& host, LibmodbusLink& link, HostOutput& output,
                unsigned data_id, bool file_mode)
      : device_(device),
        host_(host),
        link_(link),
        output_(output),
        data_id_(data_id),
        file_mode_(file_mode) {}

  // Runs `actions` in order, or without actions polls `rounds` times (forever when negative),
  // one round every `period` seconds from round start to round start. Ends early on a stop
  // signal; a history that cannot store a record ends the run with a Failure. Returns the exit
  // status, after the last line when the run has an end.
  int Run(const std::vector<HostAction>& actions, int64_t rounds, double period);

  // One action, as Run runs it (a unit action changes nothing here).
  void Do(const HostAction& action);
  // The closing line of the run, with what it counted, and the exit status it makes. Call once,
  // after the last action or round.
  int End(bool has_end);
  // The exit status of what was done so far.
  int Status(bool has_end) const;
  // What the closing line says was done: "all 3 rounds completed; the write confirmed".
  std::string Counted() const;
  // The counts of the closing line, for the line's total (its slave and data id left to fill).
  UnitTotal Total(bool has_end) const;

  // One poll round.
  void Round();
  // One call of the command entry, then the write it asks for and the write's result.
  void Command(const HostAction& action);
  // Told of each round and write as it ends; borrowed, may be null.
  void set_observer(RoundObserver* observer) { observer_ = observer; }
  // Waits `seconds`, ending early on a stop signal.
  static void Sleep(double seconds);
  // Calls `round_of_all` `rounds` times (forever when negative), every `period` seconds from
  // start to start, noting on `output` a round that overran its period; ends on a stop signal.
  // `round_of_all` says whether its round failed: an endless run waits longer after failures in
  // a row.
  static void PollRounds(int64_t rounds, double period, HostOutput& output,
                         const std::function<bool()>& round_of_all);

 private:
  void Get(const HostAction& action);
  void Value(const HostAction& action);

  SPModbus& device_;
  BenchServices& host_;
  LibmodbusLink& link_;
  HostOutput& output_;
  unsigned data_id_;
  bool file_mode_;
  long rounds_ = 0;
  long failed_rounds_ = 0;
  long writes_ = 0;       // writes asked for
  long unconfirmed_ = 0;  // of them not sent or not confirmed
  long not_done_ = 0;     // other commands not carried out (get of an unknown member)
  RoundObserver* observer_ = nullptr;
  bool last_write_sent_ = true;
  bool ini_hint_given_ = false;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_DEVICE_SESSION_H_
