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
  };

  // Starts what `options` asks for, for `units`; brokers are reached in the background. False
  // with a one-line reason; `notes` gets the lines to show (where the metrics are served).
  bool Start(const MonitorOptions& options, const std::vector<Unit>& units,
             std::vector<std::string>* notes, std::string* error);

  // Any thread. False with the reason once a broker's connection failed in a way a retry would
  // not mend (a refused login, a failed TLS handshake); `notes` gets the brokers' news since the
  // last call (reached, refused, lost).
  bool Healthy(std::vector<std::string>* notes, std::string* error);

  // At the end of the run: says "offline" to the brokers and closes, waiting for them 1 s at
  // most, a first connection still under way included. False as Healthy.
  bool Finish(std::vector<std::string>* notes, std::string* error);

  void RoundEnded(const RoundOutcome& round) override;
  void WriteEnded(const WriteEnd& write) override;

 private:
  UnitHealth* Find(unsigned data_id, int unit);
  void PublishMetrics();

  std::mutex mutex_;  // the health of the units
  std::vector<UnitHealth> units_;
  bool serve_metrics_ = false;
  MetricsEndpoint endpoint_;
  std::vector<std::unique_ptr<MqttPublisher>> publishers_;  // one per unit, in units_' order
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MONITOR_OUTPUTS_H_
