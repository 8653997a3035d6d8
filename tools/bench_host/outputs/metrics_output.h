// The metrics output of morla-host (--metrics): each unit's health counted from its rounds and
// writes; after each, only that unit's series are rebuilt, and a scrape joins the latest of every
// unit on the endpoint's thread, so a scraper never holds a round up.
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

  // Serves the metrics at `listen` ([HOST:]PORT) for `units`. False with a one-line reason;
  // `notes` gets where they are served.
  bool Start(const std::string& listen, const std::vector<WatchedUnit>& units,
             std::vector<std::string>* notes, std::string* error);

  void Round(const RoundResult& round) override;
  void Command(const CommandResult& command) override;

  // The exposition as a scrape gets it now, for any server's /metrics; any thread, after Start.
  std::string Text() const { return parts_->Text(); }

 private:
  UnitHealth* Find(unsigned data_id, int unit);
  void Publish(UnitHealth* unit);

  const MqttOutput* mqtt_;
  std::vector<UnitHealth> units_;
  std::unique_ptr<ExpositionParts> parts_;  // before endpoint_: the endpoint's thread reads it
  MetricsEndpoint endpoint_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_OUTPUT_H_
