// The Prometheus text exposition (format 0.0.4) of the units a bench host polls, kept in parts:
// each unit's series, family by family, rebuilt at a scrape only when that unit's round or write
// ended since the last, and joined under the families' HELP and TYPE lines. The families are the rows
// of metrics_families.h.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_METRICS_EXPOSITION_H_
#define TOOLS_BENCH_HOST_OUTPUTS_METRICS_EXPOSITION_H_

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bench_host/link/link_health.h"
#include "tools/bench_host/outputs/round_result.h"
#include "tools/common/fitted_signals.h"

namespace morla_tools {

// The MQTT publisher's counters, when there is one.
struct PublisherHealth {
  bool connected = false;
  long published = 0;
  long dropped = 0;
};

// Where a write came from and how it ended, the labels of the writes' series, in their order.
constexpr const char* kWriteSources[] = {"cli", "http", "mqtt"};
constexpr const char* kWriteOutcomes[] = {"confirmed", "unconfirmed", "not_sent"};
constexpr std::size_t kWriteSourceCount = sizeof kWriteSources / sizeof kWriteSources[0];
constexpr std::size_t kWriteOutcomeCount = sizeof kWriteOutcomes / sizeof kWriteOutcomes[0];

// What the outputs know of one unit, counted from its rounds and writes.
struct UnitHealth {
  int unit = 1;
  unsigned data_id = 1;
  long completed = 0;
  long failed = 0;
  bool has_round = false;
  bool up = false;  // the last round completed
  double duration = 0;
  std::time_t started = 0;
  double interval = 0;  // seconds from round start to round start, as the host was told
  // Writes by source, then outcome (kWriteSources, kWriteOutcomes).
  long writes[kWriteSourceCount][kWriteOutcomeCount] = {};
  UnitLinkHealth link;    // the unit's requests since the run began, as of its last round
  std::string record;     // the last round's record while up, else ""
  FittedSignals fitted;   // signals not fitted have no series
  bool has_mqtt = false;  // published over MQTT, with these counters
  PublisherHealth mqtt;

  void Count(const RoundResult& round);
  void Count(const CommandResult& command);
};

// One unit's series: the sample lines of each family, by its index in kMetricFamilies.
using UnitSeries = std::vector<std::string>;

UnitSeries SeriesOf(const UnitHealth& unit);

// The exposition of `units`: every family with series, its HELP and TYPE lines, then the
// series of each unit in turn.
std::string JoinExposition(const std::vector<std::shared_ptr<const UnitSeries>>& units);

// SeriesOf each unit, joined: the whole text at once.
std::string Exposition(const std::vector<UnitHealth>& units);

// The exposition of a fixed list of units, for a scraper's thread and the rounds' threads at
// once. Update keeps a copy of one unit's health; Text rebuilds the series of each unit updated
// since the last scrape (a unit polled every second is rebuilt once per scrape, not per round)
// and joins the latest of each.
struct UnitLines;
class ExpositionParts {
 public:
  explicit ExpositionParts(std::size_t units);
  ~ExpositionParts();
  // The unit at `index` keeps its slave address, data id and fitted signals from the first call.
  void Update(std::size_t index, const UnitHealth& unit);
  std::string Text() const;

 private:
  struct Part {
    std::shared_ptr<const UnitHealth> latest;  // null until its first Update
    bool stale = false;                        // latest is newer than series
    std::unique_ptr<const UnitLines> lines;    // built with its first series
    std::shared_ptr<const UnitSeries> series;
  };
  mutable std::mutex build_;  // one scrape rebuilds at a time; the lines and series
  mutable std::mutex mutex_;  // latest and stale
  mutable std::vector<Part> parts_;
};

// `text` as a label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

// value × 10^exponent as an exact decimal: (253, -1) is "25.3", (5, -3) "0.005", (7, 3) "7000".
void AppendDecimal(std::string* text, uint64_t value, int exponent);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_EXPOSITION_H_
