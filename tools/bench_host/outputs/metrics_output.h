// The metrics output of morla-host (--metrics, --http): each unit's health counted from its rounds
// and writes; after each, a copy of that unit's health is kept, and a scrape rebuilds the series
// of the units that changed and joins the latest of every unit on the HTTP server's thread, so a
// scraper never holds a round up.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_METRICS_OUTPUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_METRICS_OUTPUT_H_

#include <memory>
#include <string>
#include <vector>

#include "tools/bench_host/outputs/metrics_endpoint.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/mqtt_output.h"
#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

class MetricsOutput : public Output {
 public:
  // `mqtt` (may be null, borrowed) adds its publishers' counters to the units' series.
  explicit MetricsOutput(const MqttOutput* mqtt) : mqtt_(mqtt) {}

  // Publishes the metrics of `units`, before their first round.
  void Start(const std::vector<WatchedUnit>& units);
  // What a scrape gets; it lives as long as the output.
  const MetricsEndpoint& endpoint() const { return endpoint_; }

  void Round(const RoundResult& round) override;
  void Command(const CommandResult& command) override;

 private:
  UnitHealth* Find(unsigned data_id, int unit);
  void Publish(UnitHealth* unit);

  const MqttOutput* mqtt_;
  std::vector<UnitHealth> units_;
  std::unique_ptr<ExpositionParts> parts_;  // the endpoint's function reads it
  MetricsEndpoint endpoint_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_OUTPUT_H_
