#include "tools/bench_host/http/history_chart.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/cli_support.h"
#include "tools/common/history_store.h"
#include "tools/common/number_text.h"
#include "tools/common/record_values.h"
#include "tools/history/history_plot.h"
#include "tools/history/round_time.h"

namespace morla_tools {

const char* const kChartDefaultSignals[4] = {"1#回风温度", "1#回风湿度", "1#出风温度",
                                             "1#出风湿度"};

namespace {

// A stored local time and its offset as seconds since the epoch; false for a bad one.
bool EpochSeconds(const std::string& round_time, const std::string& utc_offset, long long* t) {
  long long local = 0;
  if (!RoundSeconds(round_time, &local)) return false;
  long long offset = 0;
  if (utc_offset.size() == 6 && (utc_offset[0] == '+' || utc_offset[0] == '-')) {
    offset = (std::atoi(utc_offset.substr(1, 2).c_str()) * 3600LL +
              std::atoi(utc_offset.substr(4, 2).c_str()) * 60LL) *
             (utc_offset[0] == '-' ? -1 : 1);
  }
  *t = local - offset;
  return true;
}

// The numeric signals named `names`, in order; false naming the first that is none.
bool Signals(const std::vector<std::string>& names, std::vector<const RecordSignal*>* signals,
             std::string* error) {
  for (const std::string& name : names) {
    const RecordSignal* found = nullptr;
    for (const RecordSignal& signal : RecordSignals()) {
      if (name == signal.name && signal.kind == ValueKind::kNumber) found = &signal;
    }
    if (found == nullptr) {
      *error = "no numeric signal is called " + Quoted(name) + " (GET /api/v1/names lists them)";
      return false;
    }
    signals->push_back(found);
  }
  return true;
}

// The outages as spans: failed rounds with no stored record between them are one, from the
// first to the last; `samples` in time order.
Json::Value OutageSpans(const std::vector<long long>& outages,
                        const std::vector<PlotSample>& samples) {
  Json::Value spans(Json::arrayValue);
  std::size_t sample = 0;
  for (std::size_t i = 0; i < outages.size();) {
    while (sample < samples.size() && samples[sample].seconds <= outages[i]) ++sample;
    const long long next = sample < samples.size() ? samples[sample].seconds : LLONG_MAX;
    std::size_t j = i;
    while (j + 1 < outages.size() && outages[j + 1] < next) ++j;
    Json::Value span(Json::arrayValue);
    span.append(static_cast<Json::Int64>(outages[i]));
    span.append(static_cast<Json::Int64>(outages[j]));
    spans.append(span);
    i = j + 1;
  }
  return spans;
}

// The stored records and failed rounds `rows` selects, of the unit `unit`, as samples of
// `signals`; false with the reason.
bool ReadSamples(History& history, const HistoryQuery& rows, int unit,
                 const std::vector<const RecordSignal*>& signals, std::vector<PlotSample>* samples,
                 std::vector<long long>* outages, std::string* error) {
  if (!history.ReadOutages(
          rows,
          [&](const OutageRow& row) {
            long long t = 0;
            if ((!row.slave || *row.slave == unit) &&
                EpochSeconds(row.round_time, row.utc_offset, &t)) {
              outages->push_back(t);
            }
            return true;
          },
          error)) {
    return false;
  }
  std::size_t next_outage = 0;
  return history.Read(
      rows,
      [&](const HistoryRow& row) {
        PlotSample sample;
        const RecordValues values = DecodeRecord(row.record);
        if (!EpochSeconds(row.round_time, row.utc_offset, &sample.seconds) || values.empty()) {
          return true;
        }
        for (const RecordSignal* signal : signals) {
          const RecordValue* value = values.Find(signal->name);
          sample.values.push_back(value != nullptr ? value->value : 0);
        }
        while (next_outage < outages->size() && (*outages)[next_outage] <= sample.seconds) {
          sample.after_outage = true;
          ++next_outage;
        }
        samples->push_back(std::move(sample));
        return true;
      },
      error);
}

}  // namespace

bool ChartHistory(const std::string& path, const ChartQuery& query, Json::Value* answer,
                  std::string* error) {
  std::vector<std::string> names = query.signals;
  if (names.empty()) names.assign(std::begin(kChartDefaultSignals), std::end(kChartDefaultSignals));
  std::vector<const RecordSignal*> signals;
  if (!Signals(names, &signals, error)) return false;
  History history;
  if (!history.OpenForReading(path, error)) return false;
  HistoryQuery rows;
  rows.all_data_ids = false;
  rows.data_id = query.data_id;
  rows.from = LocalTime(query.from);
  rows.to = LocalTime(query.to);
  rows.reloads = false;
  std::vector<PlotSample> samples;
  std::vector<long long> outages;
  if (!ReadSamples(history, rows, query.unit, signals, &samples, &outages, error)) return false;
  const std::vector<PlotRow> reduced = ReduceToColumns(samples, query.columns);
  Json::Value& out = *answer = Json::Value(Json::objectValue);
  out["unit"] = query.unit;
  out["from"] = IsoTime(query.from);
  out["to"] = IsoTime(query.to);
  Json::Value& list = out["signals"] = Json::Value(Json::arrayValue);
  for (std::size_t s = 0; s < signals.size(); ++s) {
    Json::Value entry(Json::objectValue);
    entry["name"] = signals[s]->name;
    entry["unit"] = signals[s]->unit != nullptr ? signals[s]->unit : "";
    Json::Value& points = entry["points"] = Json::Value(Json::arrayValue);
    for (const PlotRow& row : reduced) {
      Json::Value point(Json::arrayValue);
      point.append(static_cast<Json::Int64>(row.seconds));
      point.append(ReadableNumber(row.low[s]));
      point.append(ReadableNumber(row.high[s]));
      points.append(point);
    }
    list.append(entry);
  }
  out["outages"] = OutageSpans(outages, samples);
  return true;
}

}  // namespace morla_tools
