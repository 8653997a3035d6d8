// The plot of morla-history: chosen signals over time, drawn by gnuplot into a PNG. A history
// longer than the picture is wide is reduced to one row per pixel column, with the least and the
// greatest value of each signal in it, so a month is a band per signal instead of a block of ink.
// A failed round breaks every line, as nothing was measured there.
#ifndef TOOLS_HISTORY_HISTORY_PLOT_H_
#define TOOLS_HISTORY_HISTORY_PLOT_H_

#include <string>
#include <vector>

#include "tools/history/checked_output.h"

namespace morla_tools {

// One decoded record: its round time (RoundSeconds) and the value of each plotted signal.
struct PlotSample {
  long long seconds = 0;
  bool after_outage = false;  // a failed round lies between this record and the one before
  std::vector<double> values;
};

// What gnuplot is given: a point or a pixel column's range of each signal.
struct PlotRow {
  long long seconds = 0;
  bool break_before = false;
  std::vector<double> low, high;
};

// The samples as rows: one per sample when there are at most `columns`, else one per column of
// the time axis (split in `columns` equal parts) and stretch between failed rounds, at the mean
// time of the records in it.
std::vector<PlotRow> ReduceToColumns(const std::vector<PlotSample>& samples, int columns);

struct PlotRequest {
  int width = 1000, height = 500;
  std::vector<std::string> signals;
  // The unit of each signal ("°C", "%RH"; "" for none): humidities are drawn against a second
  // axis on the right, labelled %RH, the rest against the left one, labelled with their units.
  std::vector<std::string> units;
  std::string utc_offset;  // of the first record, for the axis label; "" when not recorded
};

// The gnuplot script that draws `rows` (reduced: bands of each column's least and greatest value).
std::string PlotScript(const PlotRequest& request, const std::vector<PlotRow>& rows, bool reduced);

// Draws `samples` with gnuplot and writes the image to `image`. False with `error` set (a line
// naming the file or gnuplot and the reason) when it could not.
bool DrawPlot(const PlotRequest& request, const std::vector<PlotSample>& samples,
              CheckedOutput& image, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_HISTORY_PLOT_H_
