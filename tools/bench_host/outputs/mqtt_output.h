// The MQTT output of morla-host (--mqtt): one publisher per unit, each round's state and
// availability published as MqttPublisher says. Never waits for the broker.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MQTT_OUTPUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MQTT_OUTPUT_H_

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
  // Connects a publisher per unit. False with a one-line reason; `notes` gets a broker not
  // reached yet.
  bool Start(const MqttSettings& settings, const std::vector<WatchedUnit>& units,
             std::vector<std::string>* notes, std::string* error);

  void Round(const RoundResult& round) override;

  // The counters of the publisher of `unit`, false when it has none.
  bool Health(int unit, unsigned data_id, PublisherHealth* health) const;

 private:
  struct Unit {
    WatchedUnit unit;
    std::unique_ptr<MqttPublisher> publisher;
  };
  std::vector<Unit> units_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MQTT_OUTPUT_H_
