#include "tools/history/plot_samples.h"

#include <utility>

#include "tools/common/unit_registers.h"
#include "tools/history/round_time.h"

namespace morla_tools {

std::vector<double> PlotSamples::Values(const Json::Value& document) const {
  std::vector<double> values;
  for (const std::string& name : signals_) values.push_back(document[name].asDouble());
  return values;
}

void PlotSamples::Add(const HistoryRow& row, std::vector<double> values) {
  PlotSample sample;
  RoundSeconds(row.round_time, &sample.seconds);
  sample.after_outage = outage_since_sample_;
  outage_since_sample_ = false;
  sample.values = std::move(values);
  samples_.push_back(std::move(sample));
  if (utc_offset_.empty()) utc_offset_ = row.utc_offset;
}

bool PlotSamples::Draw(int width, int height, CheckedOutput& image, std::string* error) const {
  PlotRequest request;
  request.width = width;
  request.height = height;
  request.signals = signals_;
  for (const std::string& name : signals_) {
    const char* unit = NumericUnitOf(name);
    request.units.push_back(unit != nullptr ? unit : "");
  }
  request.utc_offset = utc_offset_;
  return DrawPlot(request, samples_, image, error);
}

}  // namespace morla_tools
