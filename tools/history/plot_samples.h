// The samples of morla-history's plot, gathered as the export goes: the chosen numeric signals of
// each record, with the failed rounds between them marked, drawn once the export is done.
// Single-threaded; the JSON Lines lanes hand their values over in order.
#ifndef TOOLS_HISTORY_PLOT_SAMPLES_H_
#define TOOLS_HISTORY_PLOT_SAMPLES_H_

#include <json/json.h>

#include <string>
#include <vector>

#include "tools/common/history_store.h"
#include "tools/history/checked_output.h"
#include "tools/history/history_plot.h"

namespace morla_tools {

class PlotSamples {
 public:
  explicit PlotSamples(std::vector<std::string> signals) : signals_(std::move(signals)) {}

  // The plotted signals' values in `document`; safe on any thread.
  std::vector<double> Values(const Json::Value& document) const;
  // One record's values; its round time is the sample's time.
  void Add(const HistoryRow& row, std::vector<double> values);
  // A failed round: the next sample starts a new stretch.
  void Outage() { outage_since_sample_ = true; }

  // Draws what was gathered into `image`; false with a one-line reason.
  bool Draw(int width, int height, CheckedOutput& image, std::string* error) const;

 private:
  std::vector<std::string> signals_;
  std::vector<PlotSample> samples_;
  bool outage_since_sample_ = false;
  std::string utc_offset_;  // of the first record
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_PLOT_SAMPLES_H_
