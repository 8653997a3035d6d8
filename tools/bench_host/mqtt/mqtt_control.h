// Commands from MQTT into the running session (--mqtt-control): a message on
// PREFIX/DATA_ID/set/power ("ON", "OFF"), .../set/temperature or .../set/humidity (a decimal
// number) becomes the named write start, stop, set temperature or set humidity on the session's
// action queue, within the usual ranges (never forced); its outcome, after the echo, is published
// on PREFIX/DATA_ID/result and, for an MQTT 5 request with a response topic, there too with the
// request's correlation data.
//
// Stale commands are not applied: a retained message (the broker's stored copy, or one its sender
// asked the broker to keep; the subscription keeps the sender's flag) is not a command given now; a
// message whose MQTT 5 user property "time" (seconds since the epoch, or RFC 3339) is more than 30
// s old is too late. The broker drops a message past its own MQTT 5 expiry, and the connection
// starts clean, so nothing queued while the host was away is delivered: a message without "time"
// counts as sent when it arrives. One write per unit is in flight at a time, and one a second per
// unit is taken; the rest are refused with the reason.
#ifndef TOOLS_BENCH_HOST_MQTT_MQTT_CONTROL_H_
#define TOOLS_BENCH_HOST_MQTT_MQTT_CONTROL_H_

#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/outputs/mqtt_output.h"
#include "tools/bench_host/outputs/mqtt_publisher.h"
#include "tools/bench_host/session/action_source.h"
#include "tools/bench_host/session/write_gate.h"

namespace morla_tools {

// A command message checked: the action to queue, or why it is not taken.
struct CheckedCommand {
  bool take = false;
  HostAction action;
  std::string outcome;  // not taken: "ignored" (stale) or "refused" (not a command it can give)
  std::string reason;
};

// What `command` asks of a unit whose settings are in `mode`, at `now`.
CheckedCommand CheckCommand(const MqttCommand& command, int mode, std::time_t now);

// The outcome of a command that was performed: "confirmed", "not confirmed", "not sent" or
// "unit not answering".
const char* OutcomeOf(const CommandResult& result);

// The result message: {"topic":...,"payload":...,"outcome":...,"reason":...,"time":...,
// "data_id":...,"action":...,"value":...}.
std::string ResultMessage(const MqttCommand& command, const std::string& outcome,
                          const std::string& reason, std::time_t time);

class MqttControl {
 public:
  struct Unit {
    int slave;
    unsigned data_id;
    int mode;  // the unit's settings mode
  };

  // `queue` and `gate` are borrowed and outlive the control; `gate` admits the writes of every
  // source.
  MqttControl(ActionQueue& queue, WriteGate& gate, std::vector<Unit> units);
  // Publishes the outcomes still awaited (the queue must have been abandoned or drained).
  ~MqttControl();
  MqttControl(const MqttControl&) = delete;
  MqttControl& operator=(const MqttControl&) = delete;

  // Takes the commands of `mqtt`'s connections and answers through them; before its Start.
  // `mqtt` is borrowed and outlives the control.
  void Attach(MqttOutput& mqtt);

 private:
  struct Awaited {
    MqttCommand command;
    int slave;
    std::future<CommandResult> outcome;
  };
  void Take(const MqttCommand& command);
  void Publish(const MqttCommand& command, const std::string& outcome, const std::string& reason);
  void Answer();  // the thread that waits for each outcome in turn

  ActionQueue& queue_;
  WriteGate& gate_;
  MqttOutput* mqtt_ = nullptr;
  std::vector<Unit> units_;
  std::mutex mutex_;  // everything below
  std::condition_variable awaited_ready_;
  std::deque<Awaited> awaited_;
  bool stopping_ = false;
  std::thread answerer_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_MQTT_MQTT_CONTROL_H_
