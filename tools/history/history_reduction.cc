#include "tools/history/history_reduction.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "tools/common/cli_support.h"
#include "tools/common/unit_registers.h"
#include "tools/history/history_plot.h"
#include "tools/history/round_time.h"

namespace morla_tools {
namespace {

constexpr int kMostColumns = 100000;

// A stored local time and its offset as seconds since the epoch; false when either is not one.
bool UnixSeconds(const std::string& round_time, const std::string& utc_offset, long long* unix) {
  long long local = 0;
  if (!RoundSeconds(round_time, &local)) return false;
  const std::string offset = utc_offset.empty() ? UtcOffset(time(nullptr)) : utc_offset;
  long long clock = 0;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') ||
      !RoundSeconds("1970-01-01 " + offset.substr(1) + ":00", &clock)) {
    return false;
  }
  *unix = offset[0] == '+' ? local - clock : local + clock;
  return true;
}

bool CheckRequest(const ReductionRequest& request, std::string* error) {
  if (request.columns < 1 || request.columns > kMostColumns) {
    *error = "columns expects a number from 1 to " + std::to_string(kMostColumns) + ", got " +
             std::to_string(request.columns);
    return false;
  }
  if (request.signals.empty()) {
    *error = "no signal asked for";
    return false;
  }
  for (const std::string& name : request.signals) {
    const NamedRegister* row = FindNamedRegister(name);
    if (row == nullptr || row->texts != nullptr || row->alarm) {
      *error = "no numeric signal is named " + Quoted(name);
      return false;
    }
  }
  return true;
}

// The failed rounds of the request, in time, as seconds since the epoch.
bool OutageTimes(History& history, const HistoryQuery& query, std::vector<long long>* times,
                 std::string* error) {
  const bool ok = history.ReadOutages(
      query,
      [&](const OutageRow& row) {
        long long unix = 0;
        if (row.data_id && UnixSeconds(row.round_time, row.utc_offset, &unix)) {
          times->push_back(unix);
        }
        return true;
      },
      error);
  std::stable_sort(times->begin(), times->end());
  return ok;
}

}  // namespace

bool ReduceHistory(History& history, const ReductionRequest& request, const RecordReader& read,
                   Reduction* reduction, std::string* error) {
  if (!CheckRequest(request, error)) return false;
  const HistoryQuery query{false, request.data_id, request.from, request.to, false};
  std::vector<long long> outages;
  if (!OutageTimes(history, query, &outages, error)) return false;
  std::vector<PlotSample> samples;
  std::size_t next_outage = 0;
  bool gap_open = false;
  // The failed rounds up to `until` open or lengthen the current gap.
  const auto take_outages = [&](long long until) {
    for (; next_outage < outages.size() && outages[next_outage] < until; ++next_outage) {
      if (!gap_open) reduction->outages.emplace_back(outages[next_outage], outages[next_outage]);
      reduction->outages.back().second = outages[next_outage];
      gap_open = true;
    }
  };
  std::vector<double> values;
  const bool ok = history.Read(
      query,
      [&](const HistoryRow& row) {
        long long unix = 0;
        if (!row.data_id || !UnixSeconds(row.round_time, row.utc_offset, &unix)) return true;
        take_outages(unix);
        values.clear();
        if (!read(row.record, &values) || values.size() != request.signals.size()) return true;
        samples.push_back(PlotSample{unix, gap_open, values});
        gap_open = false;
        return true;
      },
      error);
  if (!ok) return false;
  take_outages(std::numeric_limits<long long>::max());
  const std::vector<PlotRow> rows = ReduceToColumns(samples, request.columns);
  for (std::size_t i = 0; i < request.signals.size(); ++i) {
    const char* unit = NumericUnitOf(request.signals[i]);
    ReducedSignal signal{request.signals[i], unit != nullptr ? unit : "", {}};
    for (const PlotRow& row : rows) signal.points.push_back({row.seconds, row.low[i], row.high[i]});
    reduction->signals.push_back(std::move(signal));
  }
  return true;
}

}  // namespace morla_tools
