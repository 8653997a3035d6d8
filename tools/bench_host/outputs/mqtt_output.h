// The MQTT output of morla-host (--mqtt): one publisher per unit, each round's state and
// availability published as MqttPublisher says. Never waits for the broker: the brokers are
// reached in the background.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MQTT_OUTPUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MQTT_OUTPUT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/bench_host/cli/monitor_options.h"
#include "tools/bench_host/outputs/mqtt_publisher.h"
#include "tools/bench_host/outputs/output.h"
#include "tools/common/fitted_signals.h"

namespace morla_tools {

// A unit an output watches: its slave address and data id, the signals it has fitted (the
// outputs leave out the others) and its poll interval.
struct WatchedUnit {
  int unit;
  unsigned data_id;
  FittedSignals fitted;
  double interval = 0;  // seconds from round start to round start
};

class MqttOutput : public Output {
 public:
  // Hands each publisher's command topics to `handler` (see MqttPublisher). Before Start.
  void set_command_handler(std::function<void(const MqttCommand&)> handler) {
    command_handler_ = std::move(handler);
  }

  // Starts a publisher per unit. False with a one-line reason for a file that cannot serve.
  bool Start(const MqttSettings& settings, const std::vector<WatchedUnit>& units,
             std::vector<std::string>* notes, std::string* error);

  void Round(const RoundResult& round) override;

  // Any thread. False with the reason once a broker's connection failed in a way a retry would
  // not mend (a refused login, a failed TLS handshake); `notes` gets the brokers' news since the
  // last call (reached, refused, lost).
  bool Healthy(std::vector<std::string>* notes, std::string* error);

  // At the end of the run: says "offline" to the brokers and closes, waiting for them 1 s at
  // most, a first connection still under way included. False as Healthy.
  bool Finish(std::vector<std::string>* notes, std::string* error);

  // The publisher of the unit with `data_id`, null for none.
  MqttPublisher* Publisher(unsigned data_id) const;
  // The settings the publishers were started with.
  const MqttSettings& settings() const { return settings_; }
  // The user name the connections log in with, "" for none (after Start).
  std::string user() const;

  // The counters of the publisher of `unit`, false when it has none.
  bool Health(int unit, unsigned data_id, PublisherHealth* health) const;

 private:
  struct Unit {
    WatchedUnit unit;
    std::unique_ptr<MqttPublisher> publisher;
  };
  std::vector<Unit> units_;
  MqttSettings settings_;
  std::function<void(const MqttCommand&)> command_handler_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MQTT_OUTPUT_H_
