// The outputs that feed a monitoring stack from morla-host: the Prometheus endpoint (--metrics)
// and the MQTT publisher (--mqtt). MonitorOutputs watches the device sessions
// as a RoundObserver; rounds and writes may end on any thread, and nothing it does waits for a
// scraper or a broker.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MONITOR_OUTPUTS_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MONITOR_OUTPUTS_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bench_host/cli/monitor_options.h"
#include "tools/bench_host/outputs/metrics_endpoint.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/mqtt_publisher.h"
#include "tools/bench_host/outputs/round_observer.h"

namespace morla_tools {

// Started once before the first round, destroyed after the last; the units are fixed at start.
class MonitorOutputs : public RoundObserver {
 public:
  struct Unit {
    int unit;
    unsigned data_id;
    FittedSignals fitted;  // what the unit has fitted: the others are left out
    double interval;       // seconds from round start to round start
  };

  // Starts what `options` asks for, for `units`. False with a one-line reason; `notes` gets the
  // lines to show (where the metrics are served, a broker not reached yet).
  bool Start(const MonitorOptions& options, const std::vector<Unit>& units,
             std::vector<std::string>* notes, std::string* error);

  void RoundEnded(const RoundOutcome& round) override;
  void WriteEnded(const WriteEnd& write) override;

 private:
  UnitHealth* Find(unsigned data_id, int unit);
  void PublishMetrics(std::size_t index);

  std::mutex mutex_;  // the health of the units
  std::vector<UnitHealth> units_;
  std::unique_ptr<ExpositionParts> parts_;  // with --metrics
  MetricsEndpoint endpoint_;
  std::vector<std::unique_ptr<MqttPublisher>> publishers_;  // one per unit, in units_' order
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MONITOR_OUTPUTS_H_
